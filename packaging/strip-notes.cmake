# Run by CPack on the staged files, after CPACK_STRIP_FILES has removed the
# symbols: removes the sections dh_strip also removes from Debian's programs,
# the compilers' version strings (.comment) and the .note section.
file(GLOB_RECURSE programs LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/usr/bin/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(
    COMMAND ${CPACK_BRAX_STRIP} --remove-section=.comment
            --remove-section=.note ${program}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
