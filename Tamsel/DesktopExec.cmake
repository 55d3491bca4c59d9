# desktop_exec_quote(VAR PATH): PATH as the program of a desktop entry's Exec key. A path
# with characters the key reserves is quoted, with ", `, $ and \ escaped inside the quotes;
# then backslashes are doubled and % written %% as the key's string rules ask.
function(desktop_exec_quote var path)
  set(value "${path}")
  if(value MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "%" "%%" value "${value}")
  set(${var} "${value}" PARENT_SCOPE)
endfunction()
