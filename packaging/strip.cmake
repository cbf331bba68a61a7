# Run by CPack on the staged package tree, before the package is made: the program loses the
# sections that a stripped Debian binary does not carry (the compiler's .comment, the .note
# section), as Debian's own packaging tools strip them. A plain `cmake --install` is left alone.
find_program(kelmora_strip NAMES strip REQUIRED)
file(GLOB_RECURSE kelmora_programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
if(NOT kelmora_programs)
  message(FATAL_ERROR "strip.cmake: no program under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS kelmora_programs)
  execute_process(COMMAND ${kelmora_strip} --remove-section=.comment --remove-section=.note --strip-unneeded
                          ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
