#pragma once
// A sample-playback voice. The instrument owns a fixed pool of them.
//
// Foundation state: the voice pool exists and answers the instrument's sweeps; the
// playback itself (start, render, envelope, interpolation) arrives with the voice
// implementation. Audio thread only, except construction and destruction, which
// happen while processing is suspended.

#include <cstdint>

class KZone;

class KVoice
{
public:
    KVoice() = default;
    virtual ~KVoice() = default;

    bool isActive() const { return active; }
    bool isReleased() const { return released; }
    KZone* zone() const { return playedZone; }

    void release()
    {
        if (active)
            released = true;
    }
    void fastRelease()
    {
        if (active)
        {
            fast = true;
            released = true;
        }
    }
    virtual void finish()
    {
        active = false;
        fast = false;
    }

protected:
    KZone* playedZone = nullptr;
    bool active = false;
    bool released = false;
    bool fast = false;
};

// The voice of a streaming instrument: it owns two stream halves of `frames` stereo
// frames each, 16-bit or float, that the engine thread refills from disk.
class KDSVoice : public KVoice
{
public:
    KDSVoice (int framesPerHalf, bool sixteenBit);
    ~KDSVoice() override;

    int framesPerHalf() const { return halfFrames; }

private:
    int halfFrames = 0;
    bool sixteenBitData = true;
    void* halves[2] { nullptr, nullptr };
};
