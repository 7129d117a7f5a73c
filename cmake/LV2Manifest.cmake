# Installs the LV2 bundle's manifest.ttl without the presets JUCE writes into it when
# it builds the bundle: those are the programs of the build machine's library, by
# number, and mean nothing (or another instrument) in the user's library. The user's
# instruments are listed by a presets bundle of their own (hearthwood-lv2-presets).
# Run by install(CODE) with HW_MANIFEST_IN and HW_MANIFEST_OUT set.
file(READ "${HW_MANIFEST_IN}" _text)
# A preset is one description: its URI (<plug-in URI>:presetN) and four lines, the
# last "state:state [ ... ] .", then an empty line.
string(REGEX REPLACE
    "<[^>\n]*:preset[0-9]+>\n\ta pset:Preset ;\n[^\n]*\n[^\n]*\n\tstate:state [^\n]*\n\n?" "" _text "${_text}")
if(_text MATCHES "pset:Preset ;")
    message(FATAL_ERROR "${HW_MANIFEST_IN}: a preset description in an unexpected form")
endif()
get_filename_component(_dir "${HW_MANIFEST_OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(WRITE "${HW_MANIFEST_OUT}" "${_text}")
message(STATUS "Installing: ${HW_MANIFEST_OUT} (without the build's presets)")
