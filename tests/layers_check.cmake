# The check of the floors on a small tree of its own (tests/support/layers): each include that
# climbs is named, every one that runs down passes, and a loose source is found.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE status ERROR_VARIABLE out OUTPUT_VARIABLE out2)
string(APPEND out "${out2}")
if(status EQUAL 0)
    message(FATAL_ERROR "the check passed a tree whose includes climb:\n${out}")
endif()
set(expected
    "kyrlib/src/core/climbs.cpp: #include \"kyrlib/files/files.hpp\": core (floor 0) may not include files (floor 2)"
    "kyrlib/src/plant/beside.cpp: #include \"kyrlib/streams/streams.hpp\": plant (floor 5) may not include streams (floor 5)"
    "kyrlib/src/records/service.cpp: #include \"selvo_bridge/road/journal.hpp\": the plant library includes the service"
    "selvo_bridge/road/pass.cpp: #include \"selvo_bridge/service/service.hpp\": road (floor 0) may not include service (floor 2)"
    "kyrlib/src/loose.cpp: lies in no folder")
foreach(line IN LISTS expected)
    string(FIND "${out}" "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the check did not say \"${line}\":\n${out}")
    endif()
endforeach()
# The includes that run down are not named.
foreach(fine "core/value.hpp" "text/config_parser.hpp" "plant/libsh.hpp" "operations/check.hpp")
    string(FIND "${out}" "${fine}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "the check named an include that runs down (${fine}):\n${out}")
    endif()
endforeach()
