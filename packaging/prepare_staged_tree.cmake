# Run by CPack on the staged tree before it is packed: gzip the man pages and add the
# compressed changelog (Debian policy 12.3 and 12.7; gzip -n keeps the package reproducible),
# strip the programs as dh_strip does (without symbols, the compiler's .comment or the .note
# section), and add the lintian overrides as dh_lintian does.
file(GLOB staged_programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_TW_BINDIR}/*"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_TW_BINDIR}/*")
foreach(program IN LISTS staged_programs)
  execute_process(COMMAND "${CPACK_TW_STRIP}" --remove-section=.comment --remove-section=.note
    --strip-unneeded "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE staged_man_pages
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_TW_MANDIR}/man*/*")
foreach(page IN LISTS staged_man_pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
file(GLOB docdirs LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_TW_DOCDIR}"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_TW_DOCDIR}")
foreach(docdir IN LISTS docdirs)
  if(IS_DIRECTORY "${docdir}")
    file(COPY "${CPACK_TW_CHANGELOG}" DESTINATION "${docdir}")
    execute_process(COMMAND gzip -9nf "${docdir}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
file(GLOB datadirs LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_TW_DATADIR}"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_TW_DATADIR}")
foreach(datadir IN LISTS datadirs)
  if(IS_DIRECTORY "${datadir}/doc/twboot")
    file(MAKE_DIRECTORY "${datadir}/lintian/overrides")
    file(COPY_FILE "${CPACK_TW_LINTIAN_OVERRIDES}" "${datadir}/lintian/overrides/twboot")
    file(CHMOD "${datadir}/lintian/overrides/twboot"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
