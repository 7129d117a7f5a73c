// The voice's frame fetch from memory: the kernels chosen once per note for the
// zone's format, channel count and interpolation, and the checked fetch that serves
// every position, the edges of the data included (clamped to the data, silence
// without data). Audio thread; the choice of kernels is made in a note's start.

#include "KVoice.h"
#include "KVoiceKernels.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

using namespace kse::voice;

namespace
{
template <typename Sample, bool Mono>
KVoice::FrameKernel kernelByMode (int mode)
{
    switch (mode)
    {
        case 0: return &frameKernel<Sample, Mono, 0>;
        case 1: return &frameKernel<Sample, Mono, 1>;
        case 2: return &frameKernel<Sample, Mono, 2>;
        default: return nullptr;
    }
}
} // namespace

KVoice::FrameKernel KVoice::kernelFor (bool sixteenBitData, bool monoData, int mode)
{
    if (sixteenBitData)
        return monoData ? kernelByMode<int16_t, true> (mode) : kernelByMode<int16_t, false> (mode);
    return monoData ? kernelByMode<float, true> (mode) : kernelByMode<float, false> (mode);
}

template <typename Sample, bool Mono, int Mode>
KVoice::StereoFrame KVoice::directMemoryFrame (const KVoice& voice, double at)
{
    // The same position arithmetic as memoryFrame; only the common case (all four
    // neighbours inside the data, a fractional position) skips its checks.
    const float p = (float) at;
    const int64_t i = (int64_t) p;
    const float t = (float) (p - (float) i);
    if (t != 0.0f && i >= 1 && i + 2 <= voice.lastFrame && ! voice.touchesLoopSeam (i)) [[likely]]
    {
        const void* data = std::is_same_v<Sample, int16_t> ? (const void*) voice.int16Frames : (const void*) voice.floatFrames;
        return frameKernel<Sample, Mono, Mode> (data, i, t);
    }
    return voice.memoryFrame (at);
}

KVoice::StereoFrame KVoice::checkedMemoryFrame (const KVoice& voice, double at)
{
    return voice.memoryFrame (at);
}

KVoice::MemoryFrameFunction KVoice::memoryFrameFor (bool sixteenBitData, bool monoData, int mode)
{
    if (mode < 0 || mode > 2)
        return &KVoice::checkedMemoryFrame;
    static constexpr MemoryFrameFunction table[2][2][3] = {
        { { &directMemoryFrame<float, false, 0>, &directMemoryFrame<float, false, 1>, &directMemoryFrame<float, false, 2> },
          { &directMemoryFrame<float, true, 0>, &directMemoryFrame<float, true, 1>, &directMemoryFrame<float, true, 2> } },
        { { &directMemoryFrame<int16_t, false, 0>, &directMemoryFrame<int16_t, false, 1>, &directMemoryFrame<int16_t, false, 2> },
          { &directMemoryFrame<int16_t, true, 0>, &directMemoryFrame<int16_t, true, 1>, &directMemoryFrame<int16_t, true, 2> } },
    };
    return table[sixteenBitData ? 1 : 0][monoData ? 1 : 0][mode];
}

KVoice::StereoFrame KVoice::memoryFrame (double at) const
{
    float left = 0.0f, right = 0.0f;
    // The position is taken in single precision: beyond 2^24 frames it rounds to
    // whole frames.
    const float p = (float) at;
    const int64_t i = (int64_t) p;
    const float t = (float) (p - (float) i);
    if (lastFrame < 0)
        return { 0.0f, 0.0f };

    float l[4], r[4];
    if (t != 0.0f && i >= 1 && i + 2 <= lastFrame && ! touchesLoopSeam (i))
    {
        // The common case: all four neighbours inside the data.
        if (sixteenBit && int16Frames != nullptr)
        {
            if (mono)
                neighbours<int16_t, true> (int16Frames, i, l, r);
            else
                neighbours<int16_t, false> (int16Frames, i, l, r);
        }
        else if (floatFrames != nullptr)
        {
            if (mono)
                neighbours<float, true> (floatFrames, i, l, r);
            else
                neighbours<float, false> (floatFrames, i, l, r);
        }
        else
            return { 0.0f, 0.0f };
        left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
        right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
        return { left, right };
    }

    // A looping voice plays its loop seamlessly, as the stream unrolls it: while the
    // position is inside the loop (or before it), the frames after the loop end are
    // the loop start's, and once the position has turned at the loop end, the frame
    // before the loop start is the loop end's last.
    const bool acrossSeam = seamLoop && at < loopEndFrame;
    const int64_t loopLength = loopEndIndex - loopStartIndex;
    const auto seamed = [&] (int64_t index)
    {
        return acrossSeam && index >= loopEndIndex ? loopStartIndex + (index - loopEndIndex) % loopLength : index;
    };
    const int channels = mono ? 1 : 2;
    auto fetch = [&] (int64_t index, int k)
    {
        const int64_t at = std::clamp<int64_t> (seamed (index), 0, lastFrame) * channels;
        if (int16Frames != nullptr && sixteenBit)
        {
            l[k] = int16Frames[at] * (1.0f / 32768.0f);
            r[k] = mono ? l[k] : int16Frames[at + 1] * (1.0f / 32768.0f);
        }
        else if (floatFrames != nullptr)
        {
            l[k] = floatFrames[at];
            r[k] = mono ? l[k] : floatFrames[at + 1];
        }
        else
            l[k] = r[k] = 0.0f;
    };

    if (t == 0.0f)
    {
        fetch (i, 1);
        return { l[1], r[1] };
    }
    if (acrossSeam && loopTurned && i == loopStartIndex)
        fetch (loopEndIndex - 1, 0);
    else if (i - 1 < 0)
        l[0] = r[0] = 0.0f;
    else
        fetch (i - 1, 0);
    fetch (i, 1);
    fetch (i + 1, 2);
    fetch (i + 2, 3);
    left = kse::interpolate (interpolation, t, l[0], l[1], l[2], l[3]);
    right = mono ? left : kse::interpolate (interpolation, t, r[0], r[1], r[2], r[3]);
    return { left, right };
}

void KVoice::interpolateMemory (double at, float& left, float& right)
{
    const StereoFrame frame = memoryFrame (at);
    left = frame.left;
    right = frame.right;
}
