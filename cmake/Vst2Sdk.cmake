# The VST 2.4 interface comes from the FST headers (Debian package fst-dev). Their
# speaker-arrangement struct ends in a flexible array, while JUCE's VST2 host code
# sizes arrangements as if eight speakers were inside the struct, as the layout real
# hosts use has. Hosting any VST2 through JUCE then overruns the heap. We therefore
# copy the installed headers into the build tree with the array given its eight
# entries, and point JUCE (plug-in and test host alike) at that copy.
set(HW_FST_SOURCE "/usr/include/pluginterfaces/fst" CACHE PATH "installed FST headers")
set(HW_VST2_SDK "${CMAKE_BINARY_DIR}/vst2sdk")

if(NOT EXISTS "${HW_FST_SOURCE}/fst.h")
    message(FATAL_ERROR "FST headers not found in ${HW_FST_SOURCE}: run scripts/setup.sh")
endif()

# Writes only when the text changed, so a reconfigure does not rebuild what includes it.
function(_hw_write_if_changed path text)
    file(WRITE "${path}.new" "${text}")
    file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
    file(REMOVE "${path}.new")
endfunction()

file(READ "${HW_FST_SOURCE}/fst.h" _fst)
string(REPLACE "speakers[];" "speakers[8];" _fst_patched "${_fst}")
if(_fst STREQUAL _fst_patched AND NOT _fst MATCHES "speakers\\[8\\];")
    message(FATAL_ERROR "FST speaker arrangement not found; check the header copy in cmake/Vst2Sdk.cmake")
endif()
# FST leaves the pin-property flags unknown (all zero), so a plug-in built with it
# tells a host nothing about which outputs pair into stereo and a host built with it
# reads every output as a lone mono pin. They get the values VST 2.4 hosts use.
set(_fst_pins "FST_FLAG_UNKNOWN(PinIsActive),\n  FST_FLAG_UNKNOWN(PinUseSpeaker),\n  FST_FLAG_UNKNOWN(PinIsStereo),")
string(FIND "${_fst_patched}" "${_fst_pins}" _fst_pins_at)
if(_fst_pins_at GREATER_EQUAL 0)
    string(REPLACE "${_fst_pins}"
        "FST_FLAG(PinIsActive, 0),\n  FST_FLAG(PinIsStereo, 1),\n  FST_FLAG(PinUseSpeaker, 2),"
        _fst_patched "${_fst_patched}")
elseif(NOT _fst_patched MATCHES "FST_FLAG\\(PinUseSpeaker, 2\\)")
    message(FATAL_ERROR "FST pin flags not found; check the header copy in cmake/Vst2Sdk.cmake")
endif()
file(MAKE_DIRECTORY "${HW_VST2_SDK}/pluginterfaces/fst" "${HW_VST2_SDK}/pluginterfaces/vst2.x")
_hw_write_if_changed("${HW_VST2_SDK}/pluginterfaces/fst/fst.h" "${_fst_patched}")
foreach(_h aeffect.h aeffectx.h)
    file(READ "${HW_FST_SOURCE}/${_h}" _content)
    _hw_write_if_changed("${HW_VST2_SDK}/pluginterfaces/fst/${_h}" "${_content}")
    _hw_write_if_changed("${HW_VST2_SDK}/pluginterfaces/vst2.x/${_h}" "#pragma once\n#include \"../fst/${_h}\"\n")
endforeach()
