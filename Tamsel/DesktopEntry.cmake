# Writes the desktop entry at install time, when the prefix is known (cmake --install
# --prefix can differ from the configured one), so that Exec names the installed binary
# and a launcher works without the prefix's bin on the session's PATH. DESTDIR is honoured
# by file(INSTALL) and left out of the path the entry names.
# Expects TEMPLATE, OUTPUT_DIR, APP_ID, BINDIR and DATADIR; CMAKE_INSTALL_PREFIX is the
# install's own.
if(IS_ABSOLUTE "${BINDIR}")
  set(binary "${BINDIR}/tamsel")
else()
  set(binary "${CMAKE_INSTALL_PREFIX}/${BINDIR}/tamsel")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/DesktopExec.cmake)
desktop_exec_quote(TAMSEL_DESKTOP_EXEC "${binary}")
set(TAMSEL_APP_ID "${APP_ID}")
configure_file("${TEMPLATE}" "${OUTPUT_DIR}/${APP_ID}.desktop" @ONLY)
if(IS_ABSOLUTE "${DATADIR}")
  set(applications "${DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${OUTPUT_DIR}/${APP_ID}.desktop")
