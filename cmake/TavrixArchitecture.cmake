# The update list's processor name of a build: "x64" for x86-64, "arm64" for 64-bit ARM, and
# nothing for any other processor (its build is then offered no package).
function(tavrix_architecture processor out)
  if(processor MATCHES "^(x86_64|AMD64|amd64)$")
    set(${out} "x64" PARENT_SCOPE)
  elseif(processor MATCHES "^(aarch64|arm64|ARM64)$")
    set(${out} "arm64" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Run as a script (cmake -DTAVRIX_PROCESSOR=... -P): prints the name for that processor.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TAVRIX_PROCESSOR)
  tavrix_architecture("${TAVRIX_PROCESSOR}" _name)
  message(STATUS "architecture=${_name}")
endif()
