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

file(READ "${HW_FST_SOURCE}/fst.h" _fst)
string(REPLACE "speakers[];" "speakers[8];" _fst_patched "${_fst}")
if(_fst STREQUAL _fst_patched AND NOT _fst MATCHES "speakers\\[8\\];")
    message(FATAL_ERROR "FST speaker arrangement not found; check the header copy in cmake/Vst2Sdk.cmake")
endif()
file(WRITE "${HW_VST2_SDK}/pluginterfaces/fst/fst.h" "${_fst_patched}")
foreach(_h aeffect.h aeffectx.h)
    file(READ "${HW_FST_SOURCE}/${_h}" _content)
    file(WRITE "${HW_VST2_SDK}/pluginterfaces/fst/${_h}" "${_content}")
    file(WRITE "${HW_VST2_SDK}/pluginterfaces/vst2.x/${_h}" "#pragma once\n#include \"../fst/${_h}\"\n")
endforeach()
