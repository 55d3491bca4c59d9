# Installs the build into a fresh prefix whose path holds a space, and checks what landed
# where: the desktop entry names the binary installed there (so a launcher works without
# the prefix's bin on PATH) and the window class the application's windows carry. A staged
# install (DESTDIR) puts the files under the stage and still names the final prefix.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/Tamsel/DesktopExec.cmake)

function(check_installed root prefix)
  foreach(path
      ${BINDIR}/tamsel
      ${DATADIR}/applications/${APP_ID}.desktop
      ${DATADIR}/icons/hicolor/scalable/apps/${APP_ID}.svg)
    if(NOT EXISTS "${root}${prefix}/${path}")
      message(FATAL_ERROR "not installed: ${root}${prefix}/${path}")
    endif()
  endforeach()
  set(entry_file "${root}${prefix}/${DATADIR}/applications/${APP_ID}.desktop")
  file(STRINGS "${entry_file}" entry)
  desktop_exec_quote(exec "${prefix}/${BINDIR}/tamsel")
  foreach(line "Exec=${exec}" "Icon=${APP_ID}" "StartupWMClass=Tamsel")
    if(NOT line IN_LIST entry)
      message(FATAL_ERROR "the desktop entry lacks ${line}: ${entry}")
    endif()
  endforeach()
  execute_process(COMMAND desktop-file-validate "${entry_file}" RESULT_VARIABLE valid)
  if(NOT valid EQUAL 0)
    message(FATAL_ERROR "the installed desktop entry is not valid")
  endif()
endfunction()

set(prefix "${WORK}/prefix with space")
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix "${prefix}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
check_installed("" "${prefix}")

set(stage "${WORK}/stage")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${stage}"
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/tamsel
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "staged cmake --install failed: ${result}")
endif()
check_installed("${stage}" /opt/tamsel)
file(REMOVE_RECURSE "${WORK}")
