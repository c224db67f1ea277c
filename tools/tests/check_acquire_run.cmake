# Runs kzmem32-acquire once (or, for MODE usage, a table of bad command lines)
# and checks its exit status and output.
#   -DDEMO=<program> -DMODE=audit|summary|files|plot|usage -DPOOL=<buffers>
#   -DWORK=<folder for files> -DARGS=<arguments, a list>
#   -DEMULATOR=<the cross build's emulator and its arguments, a list; may be empty>
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "${message}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

function(run_demo)
  execute_process(COMMAND ${EMULATOR} ${DEMO} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The last line must be the audit, naming every buffer of the pool as
# accounted for, none lost or duplicated.
function(check_audit_line)
  if(NOT out MATCHES "audit: ([0-9]+) of ([0-9]+) buffers accounted for, ([0-9]+) lost, ([0-9]+) duplicated\n$")
    fail("no audit line at the end of the output")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL POOL OR NOT CMAKE_MATCH_2 EQUAL POOL OR NOT CMAKE_MATCH_3 EQUAL 0
     OR NOT CMAKE_MATCH_4 EQUAL 0)
    fail("the audit is not clean for a pool of ${POOL}")
  endif()
endfunction()

# The summary's buffer checks: something was received and nothing failed.
# Sets samples to the number of samples moved.
function(check_summary)
  if(NOT out MATCHES "checks: +([0-9]+) buffers received, 0 missing, 0 repeated, 0 damaged\n")
    fail("the summary does not report clean buffer checks")
  endif()
  if(CMAKE_MATCH_1 EQUAL 0)
    fail("no buffer was received")
  endif()
  if(NOT out MATCHES "moved: +([0-9]+) buffers, ([0-9]+) samples")
    fail("the summary does not say what was moved")
  endif()
  set(samples ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

function(check_svg path)
  if(NOT EXISTS "${path}")
    fail("no SVG file was written to ${path}")
  endif()
  file(READ "${path}" svg)
  if(NOT svg MATCHES "^<svg " OR NOT svg MATCHES "</svg>\n$" OR NOT svg MATCHES "<polyline ")
    fail("${path} is not an SVG drawing with a waveform:\n${svg}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "usage")
  # Each bad command line ends with status 2 and a message naming the fault.
  set(cases
      "--pool=0|--pool"
      "--buffer-samples=2147483648|--buffer-samples"
      "--duration=-1|--duration"
      "--rate=fast|--rate"
      "--frequency|--frequency needs a value"
      "--quiet=yes|--quiet takes no value"
      "--bogus|unknown argument")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 argument)
    list(GET parts 1 expected)
    run_demo(${argument})
    if(NOT rc EQUAL 2)
      fail("${argument}: exit status ${rc}, expected 2")
    endif()
    string(FIND "${err}" "${expected}" found)
    if(found EQUAL -1)
      fail("${argument}: the message does not mention \"${expected}\"")
    endif()
  endforeach()
  run_demo(--help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^Usage: kzmem32-acquire")
    fail("--help: exit status ${rc} or no usage text")
  endif()
  return()
endif()

set(extra)
if(MODE STREQUAL "files")
  list(APPEND extra --output "${WORK}/samples.raw" --plot "${WORK}/last.svg")
elseif(MODE STREQUAL "plot")
  list(APPEND extra --plot "${WORK}/last.svg")
endif()
run_demo(${ARGS} ${extra})
if(NOT rc EQUAL 0)
  fail("exit status ${rc}, expected 0")
endif()
check_audit_line()

if(MODE STREQUAL "audit" OR MODE STREQUAL "plot")
  # --quiet: the audit line and nothing else.
  string(REGEX MATCHALL "\n" lines "${out}")
  list(LENGTH lines line_count)
  if(NOT line_count EQUAL 1)
    fail("--quiet printed ${line_count} lines, expected only the audit line")
  endif()
else()
  check_summary()
endif()

if(MODE STREQUAL "files")
  file(SIZE "${WORK}/samples.raw" bytes)
  math(EXPR expected "2 * ${samples}")
  if(NOT bytes EQUAL expected)
    fail("samples.raw holds ${bytes} bytes, expected ${expected} for ${samples} samples")
  endif()
endif()
if(MODE STREQUAL "files" OR MODE STREQUAL "plot")
  check_svg("${WORK}/last.svg")
endif()
