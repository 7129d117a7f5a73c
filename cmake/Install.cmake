# Where the installed files go and the Debian package that holds them. The layout is
# the system one (relative to the install prefix, /usr for the package):
#
#   lib/vst/Hearthwood.so                     VST 2.4
#   lib/vst3/Hearthwood.vst3/                 VST3 bundle
#   lib/lv2/Hearthwood.lv2/                   LV2 bundle (binary and its .ttl files, no presets)
#   bin/hearthwood, bin/<tools>               standalone app and command-line tools
#   share/hearthwood/instruments/Demo.kse     the demo instrument, in the shared library folder
#   share/hearthwood/demo.mid                 the demo phrase (hearthwood-render's default)
#   share/applications/hearthwood.desktop     desktop entry of the standalone app
#   share/icons/hicolor/scalable/apps/hearthwood.svg
#
# scripts/install.sh installs the same files into the user's own folders (~/.vst,
# ~/.vst3, ~/.lv2, ~/.local/...), scripts/package.sh builds the package from a Release
# tree. Only what is listed here is installed: tests, benchmarks and build helpers
# are not.

include(GNUInstallDirs)

set(HW_INSTALL_VST2_DIR "lib/vst" CACHE STRING "VST 2.4 folder, relative to the prefix")
set(HW_INSTALL_VST3_DIR "lib/vst3" CACHE STRING "VST3 folder, relative to the prefix")
set(HW_INSTALL_LV2_DIR "lib/lv2" CACHE STRING "LV2 folder, relative to the prefix")
# The shared instrument library folder the plug-in scans (lower-case program name).
set(HW_INSTALL_LIBRARY_DIR "share/hearthwood/instruments" CACHE STRING "instrument library folder, relative to the prefix")

# The command-line tools a user runs; each one is installed when this tree builds it.
set(HW_INSTALLED_TOOLS hearthwood-render hearthwood-import hearthwood-lv2-presets kse-pack)

install(TARGETS Hearthwood_VST LIBRARY DESTINATION "${HW_INSTALL_VST2_DIR}")
# A VST3 bundle on Linux is a folder holding the binary under Contents/<arch>-linux.
install(TARGETS Hearthwood_VST3
    LIBRARY DESTINATION "${HW_INSTALL_VST3_DIR}/Hearthwood.vst3/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux")
# An LV2 bundle: the binary and the .ttl files the build writes beside it.
install(TARGETS Hearthwood_LV2 LIBRARY DESTINATION "${HW_INSTALL_LV2_DIR}/Hearthwood.lv2")
install(DIRECTORY "$<TARGET_FILE_DIR:Hearthwood_LV2>/"
    DESTINATION "${HW_INSTALL_LV2_DIR}/Hearthwood.lv2"
    FILES_MATCHING PATTERN "*.ttl" PATTERN "manifest.ttl" EXCLUDE)
install(CODE "
    set(HW_MANIFEST_IN \"$<TARGET_FILE_DIR:Hearthwood_LV2>/manifest.ttl\")
    set(HW_MANIFEST_OUT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HW_INSTALL_LV2_DIR}/Hearthwood.lv2/manifest.ttl\")
    include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/LV2Manifest.cmake\")")

# The standalone app is called by the lower-case name, as Linux programs are.
install(PROGRAMS "$<TARGET_FILE:Hearthwood_Standalone>" DESTINATION "${CMAKE_INSTALL_BINDIR}" RENAME hearthwood)
# Stripping (cmake --install --strip, CPack) covers installed targets only, not the
# renamed copy.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hearthwood\")
    endif()")
foreach(_tool ${HW_INSTALLED_TOOLS})
    if(TARGET ${_tool})
        install(TARGETS ${_tool} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    endif()
endforeach()

install(FILES "${HW_DEMO_DIR}/Demo.kse" DESTINATION "${HW_INSTALL_LIBRARY_DIR}")
install(FILES "${HW_DEMO_DIR}/demo.mid" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/hearthwood")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/hearthwood.desktop"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/hearthwood.svg"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps")

# --------------------------------------------------------------------------------
# The Debian package: hearthwood_<version>_amd64.deb. Its dependencies are read from
# what the installed binaries link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hearthwood)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vexmorra")
set(CPACK_PACKAGE_CONTACT "Vexmorra <packages@vexmorra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sampler-instrument player (VST, VST3, LV2 and standalone)")
set(CPACK_PACKAGE_DESCRIPTION
    "Hearthwood plays sampled instruments (.kse files) from MIDI with its own engine,\n"
    "runs an effect chain and shows each instrument's own player panel. It comes as\n"
    "a VST 2.4, VST3 and LV2 plug-in and as a standalone app, with a demo instrument.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vexmorra.example")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X11 libraries at run time (dlopen), which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)

# Installing into a temporary home and removing again, from this tree's binaries.
add_test(NAME install_user
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/tests/install/install_test.sh" "${CMAKE_BINARY_DIR}")
set_tests_properties(install_user PROPERTIES TIMEOUT 300)
