/*
 * Plays a MIDI file through the processor offline and writes the result as a WAV. readPhrase
 * merges the file's tracks into channel events at sample positions, together with a tempo map and
 * time signature. renderPhrase loads the instrument, checks that it can sound, and then processes
 * block by block. Each block gets the events that fall in it, a play head set to the block start,
 * and level measuring per stereo bus before it is written. The WAV goes to a temporary file that
 * replaces the target only once everything has succeeded.
 */
#include "KseReader.h"
#include "Render.h"
#include "CKSH.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace render
{

// Uses the last tempo at or before the given time; the list is in time order. With the demo
// phrase, tempos {0 s: 96, 6.25 s: 80} give 80 at 7 s.
double Phrase::bpmAt (double seconds) const
{
    double bpm = tempos.empty() ? 120.0 : tempos.front().bpm;
    for (const auto& tempo : tempos)
    {
        if (tempo.seconds > seconds)
            break;
        bpm = tempo.bpm;
    }
    return bpm;
}

bool readPhrase (const juce::File& file, double sampleRate, Phrase& phrase, juce::String& error)
{
    // Cleared first, so a failed read leaves an empty phrase.
    phrase = {};
    if (file.isDirectory())
    {
        error = "MIDI file is a folder: " + file.getFullPathName();
        return false;
    }
    if (! file.existsAsFile())
    {
        error = "MIDI file not found: " + file.getFullPathName();
        return false;
    }
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
    {
        error = "cannot open MIDI file " + file.getFullPathName() + ": " + stream.getStatus().getErrorMessage();
        return false;
    }
    juce::MidiFile midiFile;
    int format = 0;
    // The true argument makes the reader add note-offs for note-ons left without one.
    if (! midiFile.readFrom (stream, true, &format) || midiFile.getNumTracks() == 0)
    {
        error = "cannot read MIDI file " + file.getFullPathName() + ": not a Standard MIDI File";
        return false;
    }

    // Tick times become seconds through the file's own tempo map (or its SMPTE rate).
    midiFile.convertTimestampTicksToSeconds();

    // All tracks go into one sequence sorted by time, so the events, and the sample positions made
    // from them, come out in time order.
    juce::MidiMessageSequence merged;
    for (int t = 0; t < midiFile.getNumTracks(); ++t)
        merged.addSequence (*midiFile.getTrack (t), 0.0);
    merged.sort();

    for (const auto* holder : merged)
    {
        const auto& message = holder->message;
        if (message.isTempoMetaEvent())
        {
            // Seconds per quarter becomes BPM: 0.625 s gives 96.
            phrase.tempos.push_back ({ message.getTimeStamp(), 60.0 / message.getTempoSecondsPerQuarterNote() });
            continue;
        }
        // Only a time signature at the very start is kept; a later one is a meta event and is
        // skipped with the others below.
        if (message.isTimeSignatureMetaEvent() && message.getTimeStamp() <= 0.0)
        {
            message.getTimeSignatureInfo (phrase.timeSignatureNumerator, phrase.timeSignatureDenominator);
            continue;
        }
        // The processor takes channel messages of up to three bytes; meta events,
        // system exclusive and other system messages are not for it.
        if (message.isMetaEvent() || message.isSysEx() || message.getRawDataSize() > 3 || message.getRawData()[0] < 0x80
            || message.getRawData()[0] >= 0xF0)
            continue;
        // Times before 0 are clamped to 0, and seconds are rounded to a sample index: 6.25 s at
        // 44100 Hz is sample 275625.
        const auto sample = (int64_t) std::llround (std::max (0.0, message.getTimeStamp()) * sampleRate);
        phrase.events.push_back ({ sample, message });
        phrase.lastEventSample = std::max (phrase.lastEventSample, sample);
        // Note-ons with velocity 0 do not count here, since isNoteOn treats them as note-offs.
        if (message.isNoteOn())
            ++phrase.noteOnCount;
    }
    // Makes sure there is a tempo at 0 s, using 120 BPM, the MIDI default, when the file sets none
    // there.
    if (phrase.tempos.empty() || phrase.tempos.front().seconds > 0.0)
        phrase.tempos.insert (phrase.tempos.begin(), { 0.0, 120.0 });
    return true;
}

int64_t renderLength (const Phrase& phrase, double sampleRate, double tailSeconds)
{
    // The +1 keeps the last event's own sample inside the render: a last event at 275625 with a 2
    // s tail at 44100 Hz gives 275626 + 88200 = 363826 frames.
    return phrase.lastEventSample + 1 + (int64_t) std::llround (tailSeconds * sampleRate);
}

double BusLevels::peakDb() const
{
    // Silence gives minus infinity; a peak of 0.5 gives about -6.0 dB.
    return peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

double BusLevels::rmsDb() const
{
    if (samples == 0 || sumOfSquares <= 0.0)
        return -std::numeric_limits<double>::infinity();
    // Ten times the log of the mean square equals twenty times the log of the RMS.
    return 10.0 * std::log10 (sumOfSquares / (double) samples);
}

juce::String decibelText (double db)
{
    if (! std::isfinite (db))
        return "-inf dBFS";
    // One decimal place, e.g. -6.0 dBFS.
    return juce::String (db, 1) + " dBFS";
}

namespace
{

// Gives the processor the phrase's tempo and time signature at the block being
// rendered, as a host's transport would.
class PhrasePlayHead final : public juce::AudioPlayHead
{
public:
    // Keeps a reference: the phrase must outlive the play head.
    PhrasePlayHead (const Phrase& phraseIn, double rateIn) : phrase (phraseIn), rate (rateIn) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const double seconds = (double) position / rate;
        info.setBpm (phrase.bpmAt (seconds));
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { phrase.timeSignatureNumerator, phrase.timeSignatureDenominator });
        info.setTimeInSamples (position);
        info.setTimeInSeconds (seconds);
        info.setIsPlaying (true);
        return info;
    }

    // Set by the render loop to each block's first sample before the block is processed.
    int64_t position = 0;

private:
    const Phrase& phrase;
    double rate;
};

// Why a load failed, as far as the file tells: the engine only says that it did.
juce::String loadFailureReason (const juce::File& file, int refusedZones)
{
    // Zones were refused, so the file itself was read and only its samples failed.
    if (refusedZones > 0)
        return "none of its samples could be loaded (" + juce::String (refusedZones) + " missing or unreadable)";
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return "cannot open the file: " + stream.getStatus().getErrorMessage();
    // A file whose header the engine cannot read leaves the text as it was.
    const std::string unread = "\x01";
    std::string name = unread;
    kse::KseReader::peekHeader (file.getFullPathName().toStdString(), name, false);
    if (name == unread)
        return "not a .kse instrument (no instrument header)";
    return "the instrument data is damaged or incomplete";
}

// Note-ons that no zone of any group answers: a group's cells list the zones for each
// key and velocity (groups switched on by keyswitches or controllers count too).
int countUnansweredNotes (const Phrase& phrase, const KInstrument& instrument)
{
    // Each note-on counts separately, so a repeated key that no zone answers counts every time it
    // is struck.
    int unanswered = 0;
    for (const auto& event : phrase.events)
    {
        if (! event.message.isNoteOn())
            continue;
        const int note = event.message.getNoteNumber();
        const int velocity = event.message.getVelocity();
        const bool answered = std::any_of (instrument.groups.begin(), instrument.groups.end(),
                                           [&] (const auto& group) { return ! group->cell (note, velocity).empty(); });
        if (! answered)
            ++unanswered;
    }
    return unanswered;
}

} // namespace

bool renderPhrase (const Options& options, Result& result, juce::String& error,
                   const std::function<void (double fraction)>& progress)
{
    // Reset so that a failure leaves no values from an earlier render.
    result = {};
    Phrase phrase;
    if (! readPhrase (options.midi, options.sampleRate, phrase, error))
        return false;
    // Recorded before the instrument checks, so the count is there even when loading fails.
    result.noteOnCount = phrase.noteOnCount;

    if (options.instrument.isDirectory())
    {
        error = "instrument file is a folder: " + options.instrument.getFullPathName();
        return false;
    }
    if (! options.instrument.existsAsFile())
    {
        error = "instrument file not found: " + options.instrument.getFullPathName();
        return false;
    }

    // The tool plays the instrument it is given: the user's library is not scanned and
    // nothing else is loaded, so the one completion waited for is this request's own.
    CKSH processor (false);
    // No dialogs from a command-line tool: a sample that cannot be found is skipped
    // (the engine goes on without it), a failed load is reported below.
    processor.chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };
    processor.showLoadFailure = [] (const juce::String&) {};
    processor.setNonRealtime (true);

    const auto instrumentPath = options.instrument.getFullPathName();
    processor.loadInstrument (-1, instrumentPath, {}, false);
    constexpr int loadTimeoutMs = 300000;
    if (! processor.waitForLoads (loadTimeoutMs))
    {
        error = "loading the instrument " + instrumentPath + " did not finish within " + juce::String (loadTimeoutMs / 1000) + " s";
        return false;
    }
    // The current path must also match, so that a finished load that left a different instrument
    // in place counts as a failure.
    if (! processor.loadSucceeded.load() || processor.getCurrentInstrumentPath() != instrumentPath)
    {
        error = "cannot load instrument " + instrumentPath + ": " + loadFailureReason (options.instrument, processor.zonesRefusedByLastLoad.load());
        return false;
    }

    // An instrument that loads but cannot sound is no render at all.
    const auto& instrument = processor.instrument;
    // Zones of every group are counted, whether or not the group is active.
    int zoneCount = 0;
    for (const auto& group : instrument.groups)
        zoneCount += group->zoneCount();
    if (zoneCount == 0)
    {
        error = "instrument " + instrumentPath + " has no zones: nothing can sound";
        return false;
    }
    if (instrument.record.polyphony <= 0)
    {
        error = "instrument " + instrumentPath + " has no voices (polyphony 0): nothing can sound";
        return false;
    }
    // Counted against the loaded groups before rendering; unanswered notes are reported, they do
    // not stop the render.
    result.unansweredNoteCount = countUnansweredNotes (phrase, instrument);

    const int blockSize = options.blockSize;
    // The rate and block size are set before prepareToPlay, in the order a host uses.
    processor.setRateAndBufferSizeDetails (options.sampleRate, blockSize);
    processor.prepareToPlay (options.sampleRate, blockSize);
    PhrasePlayHead playHead (phrase, options.sampleRate);
    processor.setPlayHead (&playHead);

    // At least two channels, so the stereo pair is always there to write even if the processor
    // reports fewer outputs.
    const int processorChannels = std::max (2, processor.getTotalNumOutputChannels());
    const int channelsOut = options.allBuses ? processorChannels : 2;
    result.channelsWritten = channelsOut;

    // The WAV goes to a temporary file beside the target and replaces it at the end.
    options.output.getParentDirectory().createDirectory();
    // The target file is untouched until overwriteTargetFileWithTemporary at the end, so a failed
    // render leaves any earlier file as it was.
    juce::TemporaryFile temporary (options.output);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr)
        {
            error = "cannot write " + options.output.getFullPathName();
            return false;
        }
        juce::WavAudioFormat wav;
        // If the writer cannot be made, the stream is still owned by the unique_ptr and is deleted
        // with it; release comes only after success.
        writer.reset (wav.createWriterFor (stream.get(), options.sampleRate, (unsigned int) channelsOut, options.bitDepth, {}, 0));
        if (writer == nullptr)
        {
            error = "cannot write a " + juce::String (options.bitDepth) + "-bit WAV with " + juce::String (channelsOut) + " channels";
            return false;
        }
        stream.release(); // the writer owns it now
    }

    const int64_t total = renderLength (phrase, options.sampleRate, options.tailSeconds);
    // The buffer has every processor channel even when only the first pair is written, since
    // processBlock fills them all.
    juce::AudioBuffer<float> buffer (processorChannels, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    size_t nextEvent = 0;

    const auto started = std::chrono::steady_clock::now();
    for (int64_t start = 0; start < total; start += blockSize)
    {
        const int frames = (int) std::min<int64_t> (blockSize, total - start);
        // Only the last block is shorter; avoiding reallocation keeps the buffer's memory while it
        // shrinks.
        buffer.setSize (processorChannels, frames, false, false, true);

        midi.clear();
        // Events are in sample order, so each block takes the next run of events before its end,
        // at offsets from the block start; the max guards against an offset below 0.
        while (nextEvent < phrase.events.size() && phrase.events[nextEvent].sample < start + frames)
        {
            const auto& event = phrase.events[nextEvent++];
            midi.addEvent (event.message, (int) std::max<int64_t> (0, event.sample - start));
        }

        playHead.position = start;
        {
            // As a host does: the callback lock, and no processing while suspended.
            const juce::ScopedLock lock (processor.getCallbackLock());
            if (processor.isSuspended())
                buffer.clear();
            else
                processor.processBlock (buffer, midi);
        }

        // Each bus is a pair of channels; the levels of both sides go into one entry.
        for (int bus = 0; bus < channelsOut / 2; ++bus)
        {
            auto& levels = result.buses[(size_t) bus];
            for (int side = 0; side < 2; ++side)
            {
                const float* data = buffer.getReadPointer (bus * 2 + side);
                for (int i = 0; i < frames; ++i)
                {
                    levels.peak = std::max (levels.peak, std::abs (data[i]));
                    levels.sumOfSquares += (double) data[i] * data[i];
                }
            }
            // Both sides are counted, so rmsDb averages over every sample of the pair.
            levels.samples += 2 * frames;
        }

        // Only the first channelsOut channels of the buffer are written.
        if (! writer->writeFromFloatArrays (buffer.getArrayOfReadPointers(), channelsOut, frames))
        {
            error = "writing " + options.output.getFullPathName() + " failed";
            return false;
        }
        if (progress)
            progress ((double) (start + frames) / (double) total);
    }
    // Covers processing and writing only, not the instrument load.
    result.wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    processor.setPlayHead (nullptr);
    processor.releaseResources();

    // Destroying the writer completes the header and closes the stream before the temporary file
    // is moved over the target.
    writer.reset(); // finishes the header
    if (! temporary.overwriteTargetFileWithTemporary())
    {
        error = "cannot write " + options.output.getFullPathName();
        return false;
    }
    // Set only on success, after the file is in place.
    result.frames = total;
    result.audioSeconds = (double) total / options.sampleRate;
    return true;
}

} // namespace render
