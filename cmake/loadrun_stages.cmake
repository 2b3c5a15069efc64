# loadrun's stages link one way, as they include one way (CONTRIBUTING.md, "loadrun's stages
# depend one way"; scripts/check-layers.py holds the same rows for includes and checks that they
# agree with these).
set(loadrun_stage_uses_util "")
set(loadrun_stage_uses_model util)
set(loadrun_stage_uses_measure model util)
set(loadrun_stage_uses_engine measure model util)
set(loadrun_stage_uses_figures model util)
set(loadrun_stage_uses_report figures model util)
set(loadrun_stage_uses_cli engine measure figures report model util)

# loadrun_stage(NAME SOURCES file... [USES stage...])
#
# The static library loadrun_NAME of a stage, linked to the stages it uses, each of which its row
# above must allow. A static library alone links whatever the program that uses it brings, so that
# a definition in a stage it may not use still fails the build, every object of the stage is also
# linked into a program of its own, loadrun_NAME_links, against those stages alone.
function(loadrun_stage name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  if(NOT DEFINED loadrun_stage_uses_${name})
    message(FATAL_ERROR "loadrun: '${name}' is no stage (the stages: util model measure engine figures report cli)")
  endif()
  foreach(used IN LISTS arg_USES)
    if(NOT used IN_LIST loadrun_stage_uses_${name})
      string(REPLACE ";" " " allowed "${loadrun_stage_uses_${name}}")
      message(FATAL_ERROR "loadrun: the stage ${name} may not use ${used} (it may use: ${allowed})")
    endif()
  endforeach()
  add_library(loadrun_${name} STATIC ${arg_SOURCES})
  foreach(used IN LISTS arg_USES)
    target_link_libraries(loadrun_${name} PUBLIC loadrun_${used})
  endforeach()
  set(main ${CMAKE_CURRENT_BINARY_DIR}/generated/stage_links_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "// Links every object of one stage, against only the stages it may use.\nint main() { return 0; }\n")
  endif()
  add_executable(loadrun_${name}_links ${main})
  set_target_properties(loadrun_${name}_links PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stage-links)
  target_link_libraries(loadrun_${name}_links PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,loadrun_${name}>")
endfunction()
