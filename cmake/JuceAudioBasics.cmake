# JUCE 7's AudioBuffer keeps room for 32 channel pointers inside the object, one of
# them for the terminating null, and mallocs the pointer array for 32 channels or
# more. JUCE's VST2 and VST3 client wrappers wrap the host's channels in a new
# AudioBuffer every block, so with our 16 stereo outputs every block allocated and
# freed on the audio thread. The build therefore uses a copy of the installed
# juce_audio_basics module, made at configure time, whose buffers keep 33 pointers in
# place; every target of this build finds the copy before the installed module, and
# the module's own sources are compiled from the copy. Nothing of JUCE is committed.

set(_hw_basics_source "${JUCE_MODULES_DIR}/juce_audio_basics")
set(HW_JUCE_OVERLAY "${CMAKE_BINARY_DIR}/juce-overlay")
set(_hw_basics_copy "${HW_JUCE_OVERLAY}/juce_audio_basics")
set(_hw_buffer_header "buffers/juce_AudioSampleBuffer.h")

# Unchanged files keep their timestamps (file(COPY) skips them on the next configure);
# the changed header is written only when its text changes, so a reconfigure does
# not rebuild JUCE.
file(COPY "${_hw_basics_source}" DESTINATION "${HW_JUCE_OVERLAY}"
     PATTERN "juce_AudioSampleBuffer.h" EXCLUDE)
file(READ "${_hw_basics_source}/${_hw_buffer_header}" _hw_buffer_text)
string(REPLACE "Type* preallocatedChannelSpace[32];" "Type* preallocatedChannelSpace[33];" _hw_buffer_patched "${_hw_buffer_text}")
if(_hw_buffer_patched STREQUAL _hw_buffer_text)
    message(FATAL_ERROR "AudioBuffer's in-place channel array not found in ${_hw_basics_source}/${_hw_buffer_header}; check cmake/JuceAudioBasics.cmake")
endif()
file(WRITE "${CMAKE_BINARY_DIR}/juce-overlay-buffer.h.in" "${_hw_buffer_patched}")
configure_file("${CMAKE_BINARY_DIR}/juce-overlay-buffer.h.in" "${_hw_basics_copy}/${_hw_buffer_header}" COPYONLY)

# The module's sources from the copy; its headers first in every include path.
get_target_property(_hw_basics_sources juce_audio_basics INTERFACE_SOURCES)
list(TRANSFORM _hw_basics_sources REPLACE "^${_hw_basics_source}/" "${_hw_basics_copy}/")
set_target_properties(juce_audio_basics PROPERTIES INTERFACE_SOURCES "${_hw_basics_sources}")
include_directories(BEFORE "${HW_JUCE_OVERLAY}")
