# Runs kzmem32-acquire and checks its exit status and output, as a user would
# read them. One run for the modes audit, summary, files, plot, stop, stop_paced and
# cpu (a paced run whose application thread must use under 5 % of the
# processor, as it sleeps in the library between buffers); a
# table of command lines for usage, paths, warnings and no_stream (a build
# without the stream library); runs ended by a
# signal for signals.
#   -DDEMO=<program> -DMODE=<mode> -DPOOL=<buffers> -DWORK=<folder for files>
#   -DARGS=<arguments, a list> -DEMULATOR=<a list, empty to run DEMO itself>
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "${message}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

function(run_demo)
  execute_process(COMMAND ${EMULATOR} ${DEMO} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60 WORKING_DIRECTORY "${WORK}")
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# A count as the summary prints it, "26,357,760", as a number.
function(plain_number variable text)
  string(REPLACE "," "" number "${text}")
  set(${variable} "${number}" PARENT_SCOPE)
endfunction()

# The last line must be the audit, naming every buffer of the pool as
# accounted for, none lost or duplicated.
function(check_audit_line)
  if(NOT out MATCHES "audit: ([0-9]+) of ([0-9]+) buffers? accounted for, ([0-9]+) lost, ([0-9]+) duplicated\n$")
    fail("no audit line at the end of the output")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL POOL OR NOT CMAKE_MATCH_2 EQUAL POOL OR NOT CMAKE_MATCH_3 EQUAL 0
     OR NOT CMAKE_MATCH_4 EQUAL 0)
    fail("the audit is not clean for a pool of ${POOL}")
  endif()
endfunction()

# The summary's buffer checks found nothing wrong, its cost lines keep the
# library's time apart from the generator's, and its counts agree in number.
# Sets received and samples to what was moved.
function(check_summary)
  if(NOT out MATCHES "checks: +([0-9,]+) buffers? received, 0 missing, 0 repeated, 0 damaged\n")
    fail("the summary does not report clean buffer checks")
  endif()
  if(NOT out MATCHES "moved: +([0-9,]+) (buffers?), ([0-9,]+) (samples?) ")
    fail("the summary does not say what was moved")
  endif()
  plain_number(buffers "${CMAKE_MATCH_1}")
  plain_number(moved "${CMAKE_MATCH_3}")
  foreach(pair "${buffers};${CMAKE_MATCH_2};buffer" "${moved};${CMAKE_MATCH_4};sample")
    list(GET pair 0 count)
    list(GET pair 1 word)
    list(GET pair 2 singular)
    if((count EQUAL 1) AND NOT word STREQUAL singular OR (NOT count EQUAL 1) AND word STREQUAL singular)
      fail("\"${count} ${word}\": singular and plural mixed up")
    endif()
  endforeach()
  if(NOT out MATCHES "\nlibrary: +[^\n]+ inside library calls, measured \\(device side [^\n]+, application side [^\n]+\\)\n")
    fail("the summary does not give the time inside library calls")
  endif()
  if(NOT out MATCHES "\ngenerator: +[^\n]+ per sample, computing the simulated signal \\(not the library\\)\n")
    fail("the summary does not give the generator's time apart")
  endif()
  set(received ${buffers} PARENT_SCOPE)
  set(samples ${moved} PARENT_SCOPE)
endfunction()

# An SVG drawing with both axes, their ticks and labels, the bit range, the
# legend, and the waveform as a trace or an envelope.
function(check_svg path)
  if(NOT EXISTS "${path}")
    fail("no SVG file was written to ${path}")
  endif()
  file(READ "${path}" svg)
  foreach(part "^<svg " "</svg>\n$" "<g id=\"x-axis\">" "<g id=\"y-axis\">" "class=\"tick\""
               "time from the buffer's first sample \\(ms\\)" "value \\(counts\\)"
               "<g id=\"bit-range\">" "<g id=\"legend\">" "id=\"(trace|envelope)\"")
    if(NOT svg MATCHES "${part}")
      fail("${path} has no part matching ${part}:\n${svg}")
    endif()
  endforeach()
endfunction()

# The output file holds every sample of every buffer received.
function(check_sample_file path)
  file(SIZE "${path}" bytes)
  math(EXPR expected "2 * ${samples}")
  if(NOT bytes EQUAL expected)
    fail("${path} holds ${bytes} bytes, expected ${expected} for ${samples} samples")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "no_stream")
  # Built without the stream library: the streaming options are a usage
  # error that names the missing library, and the usage text leaves them out
  # with one line saying why.
  foreach(argument "--stream=ipc://stream" "--curve-secret-file=server.key" "--curve-allow=a.pub")
    string(REGEX REPLACE "=.*" "" option "${argument}")
    run_demo(${argument})
    if(NOT rc EQUAL 2)
      fail("${argument}: exit status ${rc}, expected 2 (a usage error)")
    endif()
    if(NOT err MATCHES "^kzmem32-acquire: ${option}: this build cannot stream: [^\n]*libzmq[^\n]*\\(see --help\\)\n$")
      fail("${argument}: not one line naming the option and libzmq")
    endif()
    if(NOT out STREQUAL "")
      fail("${argument}: something was printed on stdout")
    endif()
  endforeach()
  run_demo(--help)
  if(NOT rc EQUAL 0)
    fail("--help: exit status ${rc}")
  endif()
  if(out MATCHES "--stream ENDPOINT|--curve-")
    fail("--help offers the streaming options of a build without them")
  endif()
  if(NOT out MATCHES "Streaming \\(--stream, and CURVE\\) needs libzmq at build time")
    fail("--help does not say that streaming needs libzmq at build time")
  endif()
  return()
endif()

if(MODE STREQUAL "usage")
  # Each bad command line ends with status 2 and one line on stderr that
  # names the fault and points to --help; nothing runs, nothing goes to stdout.
  set(cases
      "--pool=0|--pool needs a whole number from 1 to 65536, not \"0\""
      "--pool=65537|--pool needs a whole number from 1 to 65536"
      "--buffer-samples=2147483648|--buffer-samples needs a whole number from 1 to 2147483647"
      "--duration=-1|--duration needs a number of seconds above 0, at most 86400, not \"-1\""
      "--duration=86401|--duration needs a number of seconds above 0, at most 86400"
      "--rate=fast|--rate needs a number of samples/s from 1e-6 to 1e12, not \"fast\""
      "--rate=4e-7|--rate needs a number of samples/s from 1e-6 to 1e12, not \"4e-7\""
      "--rate=1e300|--rate needs a number of samples/s from 1e-6 to 1e12, not \"1e300\""
      "--rate=inf|--rate needs a number"
      "--rate=nan|--rate needs a number"
      "--frequency=1e13|--frequency needs a number of Hz above 0, at most 1e12"
      "--frequency|--frequency needs a value"
      "--output=|--output needs a file name"
      "--plot=last.png|--plot needs a file name ending in .svg, not \"last.png\""
      "--quiet=yes|--quiet takes no value"
      "--bogus|unknown argument \"--bogus\"")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 argument)
    list(GET parts 1 expected)
    run_demo(${argument})
    if(NOT rc EQUAL 2)
      fail("${argument}: exit status ${rc}, expected 2")
    endif()
    string(FIND "${err}" "kzmem32-acquire: ${expected}" found)
    if(found EQUAL -1)
      fail("${argument}: the message does not say \"${expected}\"")
    endif()
    if(NOT err MATCHES "^kzmem32-acquire: [^\n]+ \\(see --help\\)\n$" OR NOT out STREQUAL "")
      fail("${argument}: not one line ending in \"(see --help)\" on stderr alone")
    endif()
  endforeach()
  run_demo(--help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^Usage: kzmem32-acquire")
    fail("--help: exit status ${rc} or no usage text")
  endif()
  return()
endif()

if(MODE STREQUAL "paths")
  # A refused file is refused before the run: status 1, one message, nothing
  # on stdout, and the other file neither created nor emptied.
  file(MAKE_DIRECTORY "${WORK}/d")
  file(WRITE "${WORK}/kept.raw" "kept")
  file(WRITE "${WORK}/same.svg" "kept")
  file(CREATE_LINK same.svg "${WORK}/symbolic.svg" SYMBOLIC)
  file(CREATE_LINK "${WORK}/same.svg" "${WORK}/hard.svg")
  # arguments (comma-separated) | the message | a file that must be absent
  # or still hold "kept"
  set(cases
      "--output,new.raw,--plot,missing/last.svg|cannot open missing/last.svg: No such file|new.raw"
      "--output,missing/s.raw,--plot,new.svg|cannot open missing/s.raw: No such file|new.svg"
      "--output,kept.raw,--plot,missing/last.svg|cannot open missing/last.svg|kept.raw"
      "--output,d,--plot,new.svg|cannot open d: Is a directory|new.svg"
      "--output,same.svg,--plot,same.svg|--output and --plot name the same file|same.svg"
      "--output,same.svg,--plot,./same.svg|--output and --plot name the same file|same.svg"
      "--output,d/../same.svg,--plot,same.svg|--output and --plot name the same file|same.svg"
      "--output,new.svg,--plot,./d/../new.svg|--output and --plot name the same file|new.svg"
      "--output,symbolic.svg,--plot,same.svg|--output and --plot name the same file|same.svg"
      "--output,hard.svg,--plot,same.svg|--output and --plot name the same file|same.svg")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 arguments)
    list(GET parts 1 expected)
    list(GET parts 2 untouched)
    string(REPLACE "," ";" arguments "${arguments}")
    run_demo(--duration 2 ${arguments})
    if(NOT rc EQUAL 1)
      fail("${arguments}: exit status ${rc}, expected 1")
    endif()
    string(FIND "${err}" "kzmem32-acquire: ${expected}" found)
    if(found EQUAL -1 OR NOT out STREQUAL "")
      fail("${arguments}: the message does not say \"${expected}\", or the run went ahead")
    endif()
    if(EXISTS "${WORK}/${untouched}")
      file(READ "${WORK}/${untouched}" content)
      if(NOT content STREQUAL "kept")
        fail("${arguments}: ${untouched} was changed or created")
      endif()
    endif()
  endforeach()
  return()
endif()

if(MODE STREQUAL "warnings")
  # A sine above half the sample rate is allowed, with one warning that says
  # what the samples will show; at half the rate or below, no warning.
  set(cases
      "600000|warning: --frequency 600 kHz is above half the sample rate (500 kHz): the samples show 400 kHz instead"
      "1100000|warning: --frequency 1.1 MHz is above half the sample rate (500 kHz): the samples show 100 kHz instead"
      "500000|"
      "1000|")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 frequency)
    list(LENGTH parts length)
    set(expected "")
    if(length GREATER 1)
      list(GET parts 1 expected)
    endif()
    run_demo(--duration 0.1 --quiet --frequency ${frequency})
    if(NOT rc EQUAL 0)
      fail("--frequency ${frequency}: exit status ${rc}, expected 0")
    endif()
    if(expected STREQUAL "" AND NOT err STREQUAL "")
      fail("--frequency ${frequency}: a warning where none is due")
    elseif(NOT expected STREQUAL "" AND NOT err STREQUAL "kzmem32-acquire: ${expected}\n")
      fail("--frequency ${frequency}: expected the one warning \"${expected}\"")
    endif()
  endforeach()
  return()
endif()

if(MODE STREQUAL "signals")
  # A run told to last a minute, ended by a signal once its first progress
  # line (after a second) shows it under way: the summary and a clean audit
  # are printed, the output file holds every buffer received, and the status
  # is 128 plus the signal's number. SIGTERM twice at once is what a
  # supervisor such as timeout(1) sends (to the program, then to its
  # group): the second must not cut the summary short.
  foreach(case "INT|130|SIGINT" "TERM|143|SIGTERM" "TERM TERM|143|SIGTERM")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 signal)
    list(GET parts 1 status)
    list(GET parts 2 name)
    set(script [=[
      "$@" > run.out 2> run.err & pid=$!
      tries=0
      until grep -q ' buffers' run.out 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then kill -KILL $pid 2>/dev/null; exit 99; fi
        sleep 0.05
      done
      for signal in SIGNAL; do kill -$signal $pid; done
      wait $pid
    ]=])
    string(REPLACE "SIGNAL" "${signal}" script "${script}")
    # Gone before the run, so that the wait cannot see a line of the last one.
    file(REMOVE "${WORK}/run.out" "${WORK}/run.err" "${WORK}/samples.raw")
    execute_process(COMMAND sh -c "${script}" sh ${EMULATOR} ${DEMO} ${ARGS} --output samples.raw
                    RESULT_VARIABLE rc TIMEOUT 90 WORKING_DIRECTORY "${WORK}")
    file(READ "${WORK}/run.out" out)
    file(READ "${WORK}/run.err" err)
    if(NOT rc EQUAL status)
      fail("SIG${signal}: exit status ${rc}, expected ${status}")
    endif()
    if(NOT out MATCHES "\n +ended early by ${name}, [^\n]+ into the 60 s asked for\n")
      fail("SIG${signal}: the summary does not say the run was ended early by ${name}")
    endif()
    check_audit_line()
    check_summary()
    if(received EQUAL 0)
      fail("SIG${signal}: no buffer was received")
    endif()
    check_sample_file("${WORK}/samples.raw")
  endforeach()
  return()
endif()

set(extra)
if(MODE STREQUAL "files")
  list(APPEND extra --output samples.raw --plot last.svg)
elseif(MODE STREQUAL "plot")
  list(APPEND extra --plot last.svg)
elseif(MODE STREQUAL "stats")
  list(APPEND extra --stats-json stats.json)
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
  if(received EQUAL 0 AND NOT MODE MATCHES "^stop")
    fail("no buffer was received")
  endif()
endif()

if(MODE STREQUAL "files")
  check_sample_file("${WORK}/samples.raw")
  if(NOT out MATCHES "\noutput: +samples.raw, ([0-9,]+) bytes")
    fail("the summary does not name the sample file and its size")
  endif()
  plain_number(reported "${CMAKE_MATCH_1}")
  file(SIZE "${WORK}/samples.raw" bytes)
  if(NOT reported EQUAL bytes)
    fail("the summary reports ${reported} bytes written, the file holds ${bytes}")
  endif()
endif()
if(MODE STREQUAL "files" OR MODE STREQUAL "plot")
  check_svg("${WORK}/last.svg")
endif()

if(MODE STREQUAL "stats")
  # The summary gives each list's statistics; the file holds a JSON line a
  # second and a last one, each with the lists and the memory as sources,
  # and the last one's takes from the filled list are the buffers received.
  foreach(id "empty/acquire" "filled/acquire")
    if(NOT out MATCHES "\nlist: +\"${id}\" peak ([0-9,]+) of ${POOL} buffers, [0-9,]+ waits?, ")
      fail("the summary gives no statistics of \"${id}\"")
    endif()
    plain_number(peak "${CMAKE_MATCH_1}")
    if(peak GREATER POOL OR peak EQUAL 0)
      fail("\"${id}\" peaked at ${peak} buffers of a pool of ${POOL}")
    endif()
  endforeach()
  file(STRINGS "${WORK}/stats.json" json_lines)
  list(LENGTH json_lines json_count)
  if(json_count LESS 2)
    fail("stats.json holds ${json_count} lines, expected one a second and one at the end")
  endif()
  foreach(line IN LISTS json_lines)
    string(JSON seconds ERROR_VARIABLE json_error GET "${line}" time)
    string(JSON live ERROR_VARIABLE json_error GET "${line}" memory live_buffers)
    string(JSON filled_taken ERROR_VARIABLE json_error GET "${line}" lists "filled/acquire" taken 0)
    string(JSON empty_count ERROR_VARIABLE json_error GET "${line}" lists "empty/acquire" count)
    if(json_error)
      fail("stats.json: ${json_error} in ${line}")
    endif()
    if(NOT live EQUAL POOL)
      fail("stats.json: ${live} live buffers for a pool of ${POOL}: ${line}")
    endif()
  endforeach()
  if(NOT filled_taken EQUAL received)
    fail("the last line has ${filled_taken} takes from the filled list, ${received} were received")
  endif()
endif()

if(MODE STREQUAL "cpu")
  if(NOT out MATCHES "\napplication thread: +[^\n]+ of processor time, ([0-9.]+) % of the run\n")
    fail("the summary does not give the application thread's processor time")
  endif()
  set(share ${CMAKE_MATCH_1})
  # An emulated processor's time says nothing about how the thread waits.
  if(EMULATOR STREQUAL "" AND NOT share LESS 5)
    fail("the application thread used ${share} % of the run's time, expected under 5 %")
  endif()
endif()

if(MODE STREQUAL "stop_paced")
  # Paced, one sample due a second after the start and a stop long before:
  # the device has generated the buffer's only sample but its time never
  # came, so nothing was made and nothing is reported as cut short.
  if(out MATCHES "the stop cut a buffer short[^\n]*")
    fail("a buffer whose samples were not yet due is reported as: ${CMAKE_MATCH_0}")
  endif()
  if(NOT received EQUAL 0 OR NOT samples EQUAL 0)
    fail("${received} buffers, ${samples} samples moved before any sample was due")
  endif()
endif()

if(MODE STREQUAL "stop")
  # One buffer far larger than the run can fill: the stop comes while the
  # device fills it, and the device, filling in pieces, notices, so the
  # buffer goes back partly made and unsent.
  if(NOT out MATCHES "the stop cut a buffer short \\(([0-9,]+) samples? made of ([0-9,]+)\\); it went back to the empty list unsent\n")
    fail("the summary does not say the stop cut a buffer short")
  endif()
  plain_number(made "${CMAKE_MATCH_1}")
  plain_number(size "${CMAKE_MATCH_2}")
  if(NOT made GREATER 0 OR NOT made LESS size)
    fail("${made} of ${size} samples made: not a buffer cut short")
  endif()
  if(NOT received EQUAL 0)
    fail("${received} buffers received from a run that could not fill one")
  endif()
endif()
