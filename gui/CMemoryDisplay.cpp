/*
 * Measures the loaded instrument's sample memory for the editor's label and offers a purge. A 500
 * ms timer, and each click, call refresh. refresh takes a measure only when the instrument's lock
 * is free, then rebuilds the text and repaints only when the text changed. The last successful
 * measure decides whether the purge item is enabled.
 */
#include "CMemoryDisplay.h"

#include "KGroup.h"
#include "KInstrument.h"
#include "KZone.h"

#include <mutex>

CMemoryDisplay::CMemoryDisplay (KInstrument& owner) : instrument (owner)
{
    setInterceptsMouseClicks (true, false);
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    setTooltip ("Sample memory: click to purge the samples of zones not played since the load");
    refresh();
    startTimer (500);
}

CMemoryDisplay::~CMemoryDisplay() { stopTimer(); }

bool CMemoryDisplay::measure (KInstrument& instrument, Measure& result)
{
    // Read before the lock is tried; when the try fails, refresh throws the whole result away.
    result.processBytes = KZone::processMemoryBytes();
    // A try-lock, so the message thread never blocks behind the engine or a load holding the
    // instrument.
    std::unique_lock<std::mutex> lock (instrument.instrumentLock, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    int64_t bytes = 0;
    int zones = 0;
    bool streaming = false;
    for (int g = 0; g < instrument.groupCount(); ++g)
        if (auto* group = instrument.groupAt (g))
            for (const auto& zone : group->zones)
            {
                bytes += (int64_t) zone->memoryBytes();
                ++zones;
                // One streaming zone marks the whole instrument as streaming.
                streaming = streaming || zone->streaming;
            }
    result.instrumentBytes = bytes;
    result.zones = zones;
    result.streaming = streaming;
    return true;
}

juce::String CMemoryDisplay::formatBytes (int64_t bytes)
{
    // 1536 bytes gives "1.5 kB" and 13,000,000 gives "12.4 MB". Anything under 1 MB, zero
    // included, is shown in kB.
    if (bytes < 1024 * 1024)
        return juce::String ((double) bytes / 1024.0, 1) + " kB";
    if (bytes < (int64_t) 1024 * 1024 * 1024)
        return juce::String ((double) bytes / (1024.0 * 1024.0), 1) + " MB";
    return juce::String ((double) bytes / (1024.0 * 1024.0 * 1024.0), 2) + " GB";
}

juce::String CMemoryDisplay::textFor (const Measure& m)
{
    return "Samples " + formatBytes (m.instrumentBytes) + (m.streaming ? " (preloads)" : "")
           + "  |  all " + formatBytes (m.processBytes);
}

void CMemoryDisplay::refresh()
{
    Measure m;
    if (! measure (instrument, m))
        return;
    lastMeasure = m;
    auto next = textFor (m);
    // No repaint when the text is unchanged, which is the usual case between ticks.
    if (next == text)
        return;
    text = next;
    repaint();
}

void CMemoryDisplay::paint (juce::Graphics& g)
{
    g.setColour (juce::Colour (0xff303030));
    g.setFont (juce::Font (12.0f));
    g.drawText (text, getLocalBounds().reduced (6, 0), juce::Justification::centredRight, true);
}

void CMemoryDisplay::purgeUnusedSamples()
{
    instrument.purgeUnusedSamples();
}

void CMemoryDisplay::mouseDown (const juce::MouseEvent&)
{
    // Measuring first lets the menu's enabled state follow the instrument as it is now.
    refresh();
    juce::PopupMenu menu;
    menu.addItem (1, purgeItem, canPurge());
    // The menu answers asynchronously, and the label may be deleted before the user chooses.
    juce::Component::SafePointer<CMemoryDisplay> safe (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this), [safe] (int chosen) {
        if (chosen == 1 && safe != nullptr)
        {
            safe->purgeUnusedSamples();
            safe->refresh();
        }
    });
}
