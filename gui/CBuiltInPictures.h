#pragma once
// The pictures built into the plug-in: the default panel background and the artwork
// that layout controls fall back to when their image ID names no layout image. They
// are PNG files under gui/pictures/, drawn by tools/make-pictures/make_pictures.py and
// compiled in as binary data.

#include <JuceHeader.h>

enum class BuiltInPicture
{
    button, // 34 x 17: two 17 x 17 halves, left normal, right pressed
    fader,  // 31 x 34: the fader handle
    meter,  // 2 x 14: the fully lit meter bar
    vu,     // 100 x 6000: 60 frames of 100 x 100, quietest at the top
    panel   // 593 x 242: the panel background of an instrument without one
};

// Decoded once per process and shared (JUCE's image cache); safe from any thread.
juce::Image getBuiltInPicture (BuiltInPicture which);
