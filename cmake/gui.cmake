# SPDX-License-Identifier: BSD-3-Clause
# The desktop program and its tests are declared here.
#
# Everything but main() goes into quadrel_gui, a static library the program and the Qt tests share.

find_package(Qt6 REQUIRED COMPONENTS Widgets PrintSupport DBus Svg Test)
find_package(spdlog REQUIRED)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)

# The desktop program's layers, each reaching its own folder and those it links, as the library's do: the
# commands every window shares (the actions and their states), the grids, the property panel, and the shell
# (the main window, the viewer and the panels) over them all.
function(quadrel_gui_layer name folder)
  add_library(${name} STATIC ${ARGN})
  quadrel_stage(${folder} _stage)
  target_include_directories(${name} PUBLIC ${_stage})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
endfunction()
quadrel_gui_layer(quadrel_gui_commands commands
  commands/action_registry.cpp
  commands/command_states.cpp
)
target_link_libraries(quadrel_gui_commands PUBLIC quadrel_core Qt6::Widgets)
quadrel_gui_layer(quadrel_gui_grids grids
  grids/scientific_format.cpp
  grids/grid_model.cpp
  grids/grid_view.cpp
  grids/csv_export.cpp
  grids/xlsx_export.cpp
  grids/grid_printer.cpp
  grids/class_operations.cpp
  grids/feature_grid.cpp
  grids/class_grid.cpp
  grids/statistic_grid.cpp
)
target_link_libraries(quadrel_gui_grids PUBLIC quadrel_gui_commands Qt6::PrintSupport PRIVATE PkgConfig::XLSXWRITER)
quadrel_gui_layer(quadrel_gui_properties properties
  properties/property_items.cpp
  properties/property_grid_view.cpp
)
target_link_libraries(quadrel_gui_properties PUBLIC quadrel_gui_grids)

add_library(quadrel_gui STATIC
  shell/document_state.cpp
  shell/file_filters.cpp
  shell/elide.cpp
  shell/open_check.cpp
  shell/program_icon.cpp
  shell/bitmap_image.cpp
  shell/image_composite.cpp
  shell/image_view.cpp
  shell/view_renderer.cpp
  shell/background_step.cpp
  shell/display_panel.cpp
  shell/plots_panel.cpp
  shell/favorites_panel.cpp
  shell/qt_ui_services.cpp
  shell/plane_chooser.cpp
  shell/plane_bar.cpp
  shell/channel_composite.cpp
  shell/recent_files.cpp
  shell/main_frame.cpp
  shell/main_frame_viewer.cpp
  shell/main_frame_planes.cpp
  shell/view_export.cpp
  shell/about_dialog.cpp
  shell/quadrel_app.cpp
  shell/registration.cpp
  shell/logging.cpp
)
set_target_properties(quadrel_gui PROPERTIES AUTOMOC ON)
target_include_directories(quadrel_gui PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(quadrel_gui PUBLIC QUADREL_VERSION="${PROJECT_VERSION}" QT_NO_KEYWORDS)
target_link_libraries(quadrel_gui PUBLIC quadrel_gui_properties quadrel_core quadrel_dialog_widgets quadrel_automation
                                         Qt6::Widgets Qt6::PrintSupport Qt6::DBus Qt6::Svg PkgConfig::XLSXWRITER
                                         spdlog::spdlog)

add_executable(quadrel shell/main.cpp)
target_link_libraries(quadrel PRIVATE quadrel_gui)

if(QUADREL_BUILD_TESTS)
  enable_testing()
  # Qt Test programs, one per folder, run on the offscreen platform.
  function(quadrel_add_qt_test name)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE quadrel_gui Qt6::Test ZLIB::ZLIB)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  endfunction()

  quadrel_add_qt_test(quadrel_grids_test tests/grids/grids_test.cpp tests/shell/qt_fixture.cpp)
  quadrel_add_qt_test(quadrel_properties_test tests/properties/properties_test.cpp tests/shell/qt_fixture.cpp)
  quadrel_add_qt_test(quadrel_shell_test tests/shell/shell_test.cpp tests/shell/qt_fixture.cpp)
  quadrel_add_qt_test(quadrel_plane_chooser_test tests/shell/plane_chooser_test.cpp tests/shell/qt_fixture.cpp)
  target_link_libraries(quadrel_plane_chooser_test PRIVATE TIFF::TIFF)
  quadrel_add_qt_test(quadrel_workday_test tests/shell/workday_test.cpp tests/shell/qt_fixture.cpp)
  quadrel_add_qt_test(quadrel_viewer_test tests/shell/viewer_test.cpp tests/shell/qt_fixture.cpp)
  target_link_libraries(quadrel_viewer_test PRIVATE quadrel_synth)
  quadrel_add_qt_test(quadrel_steps_test tests/shell/steps_test.cpp tests/shell/qt_fixture.cpp)
  target_link_libraries(quadrel_steps_test PRIVATE quadrel_synth)
  quadrel_add_qt_test(quadrel_planes_test tests/shell/planes_test.cpp tests/shell/qt_fixture.cpp)
  target_link_libraries(quadrel_planes_test PRIVATE TIFF::TIFF)
  # Compares the desktop's tables with quadrel-cli's.
  quadrel_add_qt_test(quadrel_many_images_test tests/shell/many_images_test.cpp tests/shell/qt_fixture.cpp)
  target_link_libraries(quadrel_many_images_test PRIVATE TIFF::TIFF)
  target_compile_definitions(quadrel_many_images_test PRIVATE QUADREL_CLI="$<TARGET_FILE:quadrel-cli>")
  add_dependencies(quadrel_many_images_test quadrel-cli)
endif()

if(QUADREL_BUILD_BENCH)
  # Figures of the desktop program: open and threshold, UI-thread stalls, repaint while panning.
  add_executable(bench_viewer bench/viewer_bench.cpp tests/shell/qt_fixture.cpp)
  target_include_directories(bench_viewer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_viewer PRIVATE quadrel_gui quadrel_synth)
  set_target_properties(bench_viewer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
