// Stopgap until the processor's built-in panel picture is in the shared code: a weak
// definition, so the programs here link now and the real one takes over as soon as
// it exists (a strong definition wins without a clash). A command-line render never
// shows the picture. Remove this file once CKSH::builtInPanelPicture is defined.

#include "CKSH.h"

__attribute__ ((weak)) juce::Image CKSH::builtInPanelPicture() { return {}; }
