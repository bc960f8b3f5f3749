# SPDX-License-Identifier: BSD-3-Clause
# Install rules, the CMake package Quadrel (Quadrel::core), pkg-config, desktop integration and the .deb.
include(CMakePackageConfigHelpers)

set(QUADREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quadrel)

# The packages, as Debian splits them; each install rule names its component:
#   dev     libquadrel-dev   the static library, its headers, the CMake package and pkg-config
#   cli     quadrel-cli      the command-line tool (no Qt)
#   gui     quadrel          the desktop program
#   python  python3-quadrel  the Python package (its rules in python/ fall into it by default)
set(QUADREL_DEB_MAINTAINER "Quadrel maintainers <maintainers@users.noreply.c-seed-3d40c4bc.example>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(QUADREL_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages (0.2.0-1)")
set(QUADREL_APPSTREAM_ID org.quadrel.Quadrel CACHE STRING "The AppStream component id of the desktop program")
set(QUADREL_DEB_COMPONENTS dev cli)
set(QUADREL_DEB_PACKAGE_dev libquadrel-dev)
set(QUADREL_DEB_PACKAGE_cli quadrel-cli)
set(QUADREL_DEB_PACKAGE_gui quadrel)
set(QUADREL_DEB_PACKAGE_python python3-quadrel)
if(QUADREL_BUILD_GUI)
  list(APPEND QUADREL_DEB_COMPONENTS gui)
endif()
if(QUADREL_BUILD_PYTHON)
  list(APPEND QUADREL_DEB_COMPONENTS python)
endif()

# Man pages and the Debian changelog are installed gzipped (gzip -n: no name, no time, the same bytes each
# build).
find_program(QUADREL_GZIP gzip REQUIRED)
set(_gzipped)
function(quadrel_gzip input output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -DOUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/run_to_file.cmake --
                             ${QUADREL_GZIP} -9nc ${input}
                     DEPENDS ${input} VERBATIM)
  set(_gzipped ${_gzipped} ${output} PARENT_SCOPE)
endfunction()
quadrel_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
quadrel_gzip(${PROJECT_BINARY_DIR}/cli/quadrel-cli.1 ${PROJECT_BINARY_DIR}/packaging/quadrel-cli.1.gz)
if(QUADREL_BUILD_GUI)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quadrel.1.in ${PROJECT_BINARY_DIR}/quadrel.1 @ONLY)
  quadrel_gzip(${PROJECT_BINARY_DIR}/quadrel.1 ${PROJECT_BINARY_DIR}/packaging/quadrel.1.gz)
endif()
add_custom_target(quadrel-packaging-files ALL DEPENDS ${_gzipped})
add_dependencies(quadrel-packaging-files quadrel-cli-docs)

# Every package carries the licence and the changelog in its own documentation folder.
foreach(_component IN LISTS QUADREL_DEB_COMPONENTS)
  set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${QUADREL_DEB_PACKAGE_${_component}})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${_doc} RENAME copyright COMPONENT ${_component})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${_doc} COMPONENT ${_component})
endforeach()

# The C++ API: the headers a consumer includes as <quadrel/...> (document/analysis.h is the high-level one: a
# picture or a buffer and a request in, cells and tables out); what they include is installed with them, nothing
# else.
set(QUADREL_API_HEADERS
    document/analysis.h document/quadrel_doc.h document/ddm_layout.h
    core/features.h core/feature_catalog.h core/statistics.h core/threshold.h core/analysis_settings.h
    core/analysis_options.h core/union_find.h
    platform/image_file.h platform/image_source.h platform/codec_png.h platform/codec_tiff.h platform/codec_jpeg.h
    platform/codec_bmp.h persistence/table_writer.h roi/roi.h resources/sample_image.h)

set_target_properties(quadrel_core PROPERTIES EXPORT_NAME core)
set_target_properties(quadrel_resources PROPERTIES EXPORT_NAME resources)
install(TARGETS quadrel_core quadrel_resources EXPORT QuadrelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(CODE "
  set(QUADREL_SOURCE \"${PROJECT_SOURCE_DIR}\")
  set(QUADREL_STAGE \"${PROJECT_BINARY_DIR}/install/headers\")
  set(QUADREL_INCLUDE_DEST \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUADREL_API_HEADERS \"${QUADREL_API_HEADERS}\")
  set(QUADREL_HEADER_FOLDERS \"${QUADREL_LAYERS};resources\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_headers.cmake\")" COMPONENT dev)
install(EXPORT QuadrelTargets NAMESPACE Quadrel:: DESTINATION ${QUADREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuadrelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuadrelConfig.cmake INSTALL_DESTINATION ${QUADREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuadrelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuadrelConfig.cmake ${PROJECT_BINARY_DIR}/QuadrelConfigVersion.cmake
        DESTINATION ${QUADREL_CMAKE_DIR} COMPONENT dev)
# Relative to the .pc file, so the same file serves a prefix install and the package.
file(RELATIVE_PATH QUADREL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/packaging/quadrel.pc.in ${PROJECT_BINARY_DIR}/quadrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quadrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The command-line tool with its man page and bash completion, both made from its option table.
install(TARGETS quadrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quadrel-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES ${PROJECT_BINARY_DIR}/cli/quadrel-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quadrel-cli COMPONENT cli)

# The desktop program and what makes the desktop, the software centres and the session bus know it.
if(QUADREL_BUILD_GUI)
  install(TARGETS quadrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quadrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quadrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quadrel-ddm.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          COMPONENT gui)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quadrel.metainfo.xml.in
                 ${PROJECT_BINARY_DIR}/packaging/${QUADREL_APPSTREAM_ID}.metainfo.xml @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${QUADREL_APPSTREAM_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
  # The bus needs the program's absolute path, which is known only when installing (the package installs
  # into /usr, a build into its prefix).
  install(CODE "
    set(_service \"${PROJECT_BINARY_DIR}/install/Quadrel.Document.service\")
    file(WRITE \"\${_service}\" \"[D-BUS Service]\\nName=Quadrel.Document\\nExec=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quadrel\\n\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\" TYPE FILE
         FILES \"\${_service}\")" COMPONENT gui)
  # The icon is drawn by the program itself; a small tool of the build writes it as icon-theme PNGs.
  add_executable(quadrel-icon ${PROJECT_SOURCE_DIR}/packaging/write_icon.cpp)
  target_link_libraries(quadrel-icon PRIVATE quadrel_gui)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/icons/hicolor/256x256/apps/quadrel.png
                     COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:quadrel-icon>
                             ${PROJECT_BINARY_DIR}/icons
                     DEPENDS quadrel-icon VERBATIM)
  add_custom_target(quadrel-icons ALL DEPENDS ${PROJECT_BINARY_DIR}/icons/hicolor/256x256/apps/quadrel.png)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT gui)
  # An icon placed in resources/ (quadrel.svg) joins them.
  if(EXISTS ${PROJECT_SOURCE_DIR}/resources/quadrel.svg)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/quadrel.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  endif()
endif()

# cpack -G DEB: one package per component; their dependencies on shared libraries come from the binaries
# (dpkg-shlibdeps), the others are named here.
set(CPACK_PACKAGE_NAME quadrel)
set(CPACK_PACKAGE_VENDOR "Quadrel developers")
set(CPACK_PACKAGE_CONTACT "${QUADREL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUADREL_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUADREL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUADREL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
foreach(_component IN LISTS QUADREL_DEB_COMPONENTS)
  string(TOUPPER ${_component} _c)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${QUADREL_DEB_PACKAGE_${_component}})
endforeach()
# libgsf is loaded at run time (dlopen) when a document is first read or written, so dpkg-shlibdeps cannot
# see it: its package is named here.
get_filename_component(_gsf_dir "${QUADREL_GSF_LIBRARY_FILE}" DIRECTORY)
execute_process(COMMAND dpkg-query -S "${_gsf_dir}/${QUADREL_GSF_SONAME}" OUTPUT_VARIABLE _gsf_owner ERROR_QUIET)
string(REGEX MATCH "^([^:,]+)" _gsf_package "${_gsf_owner}")
if(NOT _gsf_package)
  string(REGEX REPLACE "^lib(.+)\\.so\\.([0-9]+)$" "lib\\1-\\2" _gsf_package "${QUADREL_GSF_SONAME}")
endif()
set(QUADREL_GSF_PACKAGE ${_gsf_package})
# Descriptions: a summary line, then the long description wrapped for a terminal.
set(_about "Quadrel thresholds microscope images into cells, measures 62 features per\ncell, sorts cells into classes and exports the tables.")

set(CPACK_DEBIAN_CLI_DESCRIPTION "count and measure cells in microscope images (command line)
${_about}
.
This package holds quadrel-cli, which analyses pictures and documents in
batches, on several cores, and writes CSV, TSV or JSON tables. It does not
need Qt.")
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${QUADREL_GSF_PACKAGE}")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "quadrel")

set(CPACK_DEBIAN_GUI_DESCRIPTION "count and measure cells in microscope images (desktop program)
${_about}
.
This package holds the desktop program quadrel: the picture with its cells\nand classes, the feature tables, the thresholding and class dialogs.")
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "${QUADREL_GSF_PACKAGE}")
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "dbus-user-session, shared-mime-info, desktop-file-utils")
set(CPACK_DEBIAN_GUI_PACKAGE_SUGGESTS "quadrel-cli")

# The headers include those of the libraries the analysis links, and a consumer links them too.
set(CPACK_DEBIAN_DEV_DESCRIPTION "count and measure cells in microscope images (C++ library)
${_about}
.
This package holds the static analysis library (C++20, without Qt) with its\nheaders under <quadrel/...>, its CMake package (find_package(Quadrel)) and\nits pkg-config file.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "zlib1g-dev, libpng-dev, libjpeg-dev, libtiff-dev, libpugixml-dev, libdeflate-dev, ${QUADREL_GSF_PACKAGE}")

if(QUADREL_BUILD_PYTHON)
  # The extension module is built for one Python: the package names it, and numpy, which it hands arrays to.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${QUADREL_PYTHON_VERSION}")
  if(NOT CMAKE_MATCH_2)
    message(FATAL_ERROR "the version of the Python the module is built for is unknown ('${QUADREL_PYTHON_VERSION}')")
  endif()
  set(_py ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
  math(EXPR _py_next "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "count and measure cells in microscope images (Python 3)
${_about}
.
This package holds the Python package quadrel: the analysis of numpy arrays\nand picture files, the tables as numpy arrays and pandas data frames, and\nbatches on Dask.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${_py}~), python3 (<< ${CMAKE_MATCH_1}.${_py_next}), python3-numpy, ${QUADREL_GSF_PACKAGE}")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed, python3-pandas")
  # .pyc files are made on install and removed on removal, as Debian does for every Python package.
  set(QUADREL_PYTHON_PACKAGE_DIR ${QUADREL_PYTHON_PACKAGE_PARENT}/quadrel)
  if(NOT IS_ABSOLUTE ${QUADREL_PYTHON_PACKAGE_DIR})
    set(QUADREL_PYTHON_PACKAGE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${QUADREL_PYTHON_PACKAGE_DIR})
  endif()
  foreach(_script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-quadrel.${_script}
                   ${PROJECT_BINARY_DIR}/packaging/python/${_script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/packaging/python/postinst ${PROJECT_BINARY_DIR}/packaging/python/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
