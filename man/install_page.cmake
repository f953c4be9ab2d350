# Installs one man page, naming the files of this installation where they are: a page built
# once may be installed under any prefix (cmake --install --prefix, CPack's /usr), and only
# the install knows which. Run by `cmake --install` with
#   TW_PAGE      the page as built
#   TW_MANDIR    where it goes, under the prefix (share/man/man1)
#   TW_DATADIR   the data directory, under the prefix (share)
#   TW_FILLED_DIR  where the filled page is written before it is installed
# @TW_DATADIR@ in the page becomes the full data directory.
cmake_policy(PUSH)
# The marker is no variable reference to expand.
cmake_policy(SET CMP0053 NEW)
if(IS_ABSOLUTE "${TW_DATADIR}")
  set(datadir "${TW_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${TW_DATADIR}")
endif()
file(READ "${TW_PAGE}" text)
string(REPLACE "@TW_DATADIR@" "${datadir}" text "${text}")
get_filename_component(name "${TW_PAGE}" NAME)
set(filled "${TW_FILLED_DIR}/${name}")
file(WRITE "${filled}" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TW_MANDIR}" TYPE FILE FILES "${filled}")
cmake_policy(POP)
