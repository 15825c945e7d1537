# Run by `cmake --install`: installs the desktop entry with an Exec that names the installed program by its
# full path, under the prefix given to this install. VELTO_ENTRY (the entry's source), VELTO_ENTRY_STAGED (where
# the rewritten entry is written first), VELTO_BINDIR and VELTO_DATADIR are set by the caller.
set(program "${CMAKE_INSTALL_PREFIX}/${VELTO_BINDIR}/velto-mac")
# A path with a reserved character is quoted as freedesktop.org's desktop entry format asks: inside the quotes \, ",
# ` and $ take a backslash, and the string value's own escape doubles each backslash again.
if(program MATCHES "[] \t\"'\\><~|&;$*?#()`[]")
  string(REPLACE [[\]] [[\\\\]] program "${program}")
  foreach(reserved [["]] [[`]] [[$]])
    string(REPLACE "${reserved}" "\\\\${reserved}" program "${program}")
  endforeach()
  set(program "\"${program}\"")
endif()
file(READ "${VELTO_ENTRY}" entry)
string(REPLACE "\nExec=velto-mac\n" "\nExec=${program}\n" entry "${entry}")
file(WRITE "${VELTO_ENTRY_STAGED}/velto-mac.desktop" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VELTO_DATADIR}/applications" TYPE FILE
     FILES "${VELTO_ENTRY_STAGED}/velto-mac.desktop")
