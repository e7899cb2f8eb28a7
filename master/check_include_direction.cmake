cmake_minimum_required(VERSION 3.25)
# Includes of the master's sources under ROOT must run one way, lower layers
# never reaching up:
#   osal  <-  common, mprs  <-  modules  <-  src_impl  <-  mailbox, clocks  <-  api
# A module may take from src_impl only the master record header, and that
# header takes nothing else from src_impl, so a module that includes it does
# not pull in the runtime. Tests, benchmarks and fuzz targets sit above
# everything and are not checked; exported headers (outside ROOT) are open to
# all.
#
# With EXPECTED (a file of violation lines), the run succeeds only when it
# finds exactly those: this is how the check's own test shows that it fails on
# a wrong line.

set(master_header "src_impl/ecatmaster_impl/ecatmaster.h")
set(layer_osal 0)
set(layer_common 1)
set(layer_mprs 1)
set(layer_modules 2)
set(layer_src_impl 3)
set(layer_mailbox 4)
set(layer_clocks 4)
set(layer_api 5)

function(layer_of path out)
  string(REGEX MATCH "^[^/]+" top "${path}")
  if(DEFINED layer_${top})
    set(${out} ${layer_${top}} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The file under ROOT that an #include "name" of file (relative path) names,
# searched as the compiler does: beside the file, then the include folders.
function(resolve file name out)
  get_filename_component(dir "${ROOT}/${file}" DIRECTORY)
  foreach(base "${dir}" "${ROOT}" "${ROOT}/osal" "${ROOT}/mprs/include")
    if(EXISTS "${base}/${name}" AND NOT IS_DIRECTORY "${base}/${name}")
      get_filename_component(found "${base}/${name}" REALPATH)
      file(RELATIVE_PATH relative "${ROOT_REAL}" "${found}")
      if(relative MATCHES "^\\.\\./")
        set(relative "")  # outside the master: an exported header
      endif()
      set(${out} "${relative}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

get_filename_component(ROOT_REAL "${ROOT}" REALPATH)
file(GLOB_RECURSE sources RELATIVE "${ROOT_REAL}" "${ROOT_REAL}/*.h" "${ROOT_REAL}/*.c" "${ROOT_REAL}/*.cpp")
list(SORT sources)
set(violations "")
foreach(file IN LISTS sources)
  if(file MATCHES "(^|/)tests?/" OR file MATCHES "_(test|bench|fuzz)\\.(c|cpp|h)$" OR file MATCHES "(^|/)fuzz/")
    continue()
  endif()
  layer_of("${file}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS "${ROOT_REAL}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    resolve("${file}" "${name}" target)
    if(target STREQUAL "")
      continue()
    endif()
    layer_of("${target}" to)
    if(to STREQUAL "")
      continue()
    endif()
    if(from EQUAL layer_modules AND to EQUAL layer_src_impl)
      if(NOT target STREQUAL master_header)
        list(APPEND violations "${file} includes ${target}, but a module takes only ${master_header} from src_impl")
      endif()
    elseif(to GREATER from)
      list(APPEND violations "${file} includes ${target}, a higher layer")
    elseif(file STREQUAL master_header AND to EQUAL layer_src_impl)
      list(APPEND violations "${file} includes ${target}, but the master header pulls in no runtime part")
    endif()
  endforeach()
endforeach()

if(DEFINED EXPECTED)
  file(STRINGS "${EXPECTED}" expected REGEX ".")
  if(NOT violations STREQUAL expected)
    list(JOIN violations "\n  " found_text)
    list(JOIN expected "\n  " expected_text)
    message(FATAL_ERROR "expected:\n  ${expected_text}\nfound:\n  ${found_text}")
  endif()
  message(STATUS "the check finds exactly the expected violations")
elseif(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that run the wrong way:\n  ${text}")
else()
  list(LENGTH sources count)
  message(STATUS "${count} files: every include runs the right way")
endif()
