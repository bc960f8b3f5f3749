# SPDX-License-Identifier: BSD-3-Clause
# Install rules, the CMake package Quadrel (Quadrel::core), pkg-config, desktop integration and the .deb.
include(CMakePackageConfigHelpers)

set(QUADREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quadrel)

# The library with the headers of its folders; the Qt widgets of dialogs/ are not part of it.
set_target_properties(quadrel_core PROPERTIES EXPORT_NAME core)
set_target_properties(quadrel_resources PROPERTIES EXPORT_NAME resources)
install(TARGETS quadrel_core quadrel_resources EXPORT QuadrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(_dir platform core persistence overlay roi document dialogs resources)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quadrel/${_dir}
          FILES_MATCHING PATTERN "*.h"
          PATTERN "*_ctrl.h" EXCLUDE
          PATTERN "*_dialog.h" EXCLUDE
          PATTERN "setup_dialogs.h" EXCLUDE)
endforeach()
install(EXPORT QuadrelTargets NAMESPACE Quadrel:: DESTINATION ${QUADREL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuadrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuadrelConfig.cmake INSTALL_DESTINATION ${QUADREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuadrelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuadrelConfig.cmake ${PROJECT_BINARY_DIR}/QuadrelConfigVersion.cmake
        DESTINATION ${QUADREL_CMAKE_DIR})
# Relative to the .pc file, so the same file serves a prefix install and the package.
file(RELATIVE_PATH QUADREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quadrel.pc.in ${PROJECT_BINARY_DIR}/quadrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quadrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The licence, where Debian looks for a package's copyright.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quadrel RENAME copyright)

# The command-line tool with its man page and bash completion, both made from its option table.
install(TARGETS quadrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/cli/quadrel-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/cli/quadrel-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quadrel-cli)

# The desktop program and what makes the desktop and the session bus know it.
if(QUADREL_BUILD_GUI)
  install(TARGETS quadrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quadrel.1.in ${PROJECT_BINARY_DIR}/quadrel.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quadrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quadrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quadrel-ddm.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
  # The bus needs the program's absolute path, which is known only when installing (the package installs
  # into /usr, a build into its prefix).
  install(CODE "
    set(_service \"${PROJECT_BINARY_DIR}/install/Quadrel.Document.service\")
    file(WRITE \"\${_service}\" \"[D-BUS Service]\\nName=Quadrel.Document\\nExec=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quadrel\\n\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\" TYPE FILE
         FILES \"\${_service}\")")
  # The icon is drawn by the program itself; a small tool of the build writes it as icon-theme PNGs.
  add_executable(quadrel-icon ${PROJECT_SOURCE_DIR}/packaging/write_icon.cpp)
  target_link_libraries(quadrel-icon PRIVATE quadrel_gui)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/icons/hicolor/256x256/apps/quadrel.png
                     COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:quadrel-icon>
                             ${PROJECT_BINARY_DIR}/icons
                     DEPENDS quadrel-icon VERBATIM)
  add_custom_target(quadrel-icons ALL DEPENDS ${PROJECT_BINARY_DIR}/icons/hicolor/256x256/apps/quadrel.png)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
  # An icon placed in resources/ (quadrel.svg) joins them.
  if(EXISTS ${PROJECT_SOURCE_DIR}/resources/quadrel.svg)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/quadrel.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  endif()
endif()

# cpack -G DEB: one package with everything above; its dependencies come from the binaries (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME quadrel)
set(CPACK_PACKAGE_VENDOR "Quadrel developers")
set(CPACK_PACKAGE_CONTACT "Quadrel developers <quadrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "count and measure cells in microscope images")
set(CPACK_PACKAGE_DESCRIPTION
    "Quadrel thresholds microscope images into cells, measures 62 features per cell, sorts cells into classes \
and exports the tables. The package holds the desktop program quadrel, the command-line tool quadrel-cli for \
batches, and the static analysis library with its CMake package and pkg-config file.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libgsf is loaded at run time (dlopen), so dpkg-shlibdeps cannot see it: its package is named here.
get_filename_component(_gsf_dir "${QUADREL_GSF_LIBRARY_FILE}" DIRECTORY)
execute_process(COMMAND dpkg-query -S "${_gsf_dir}/${QUADREL_GSF_SONAME}" OUTPUT_VARIABLE _gsf_owner ERROR_QUIET)
string(REGEX MATCH "^([^:,]+)" _gsf_package "${_gsf_owner}")
if(NOT _gsf_package)
  string(REGEX REPLACE "^lib(.+)\\.so\\.([0-9]+)$" "lib\\1-\\2" _gsf_package "${QUADREL_GSF_SONAME}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_gsf_package}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session, shared-mime-info, desktop-file-utils")
if(QUADREL_BUILD_PYTHON)
  # The Python package quadrel in /usr/lib/python3/dist-packages; its batches run on Dask.
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", python3, python3-numpy")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed, python3-pandas")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
