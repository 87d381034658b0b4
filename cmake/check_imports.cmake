# Fails when an executable or DLL of the Windows build imports a DLL that Windows does not ship:
# such a program would not start on a plant computer (or a test machine) without files copied
# beside it. Reads the import tables with objdump.
#
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DDIR=<build tree> -P cmake/check_imports.cmake
#
# Our own stand-in libraries (libsh64.dll, libsh.dll) are the one exception, and only for the test
# programs that link them to look into the table.
set(system_dlls
    "^(kernel32|msvcrt|ucrtbase|advapi32|ws2_32|user32|gdi32|shell32|ole32|oleaut32|bcrypt|ntdll|secur32|crypt32|shlwapi|userenv|iphlpapi|version|dbghelp|rpcrt4|comctl32)\\.dll$"
    "^api-ms-win-[a-z0-9-]+\\.dll$")
file(GLOB_RECURSE images "${DIR}/*.exe" "${DIR}/*.dll")
list(FILTER images EXCLUDE REGEX "/CMakeFiles/")
# Only what the build made: the tests' scratch folders (tests/run/...) hold copies of the stand-in
# library, and the packages folder (packages/...) copies of the programs and the installer, that
# other tests, running meanwhile, make and remove under this very search. The programs packed are
# the ones checked where the build made them.
list(FILTER images EXCLUDE REGEX "/tests/run/|/packages/")
if(NOT images)
    message(FATAL_ERROR "no executables under ${DIR}")
endif()
set(bad "")
foreach(image IN LISTS images)
    execute_process(COMMAND ${OBJDUMP} -p ${image} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "objdump cannot read ${image}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
    get_filename_component(image_name ${image} NAME)
    foreach(entry IN LISTS names)
        string(REPLACE "DLL Name: " "" dll "${entry}")
        string(STRIP "${dll}" dll)
        string(TOLOWER "${dll}" dll)
        set(ok FALSE)
        foreach(re IN LISTS system_dlls)
            if(dll MATCHES "${re}")
                set(ok TRUE)
            endif()
        endforeach()
        if(NOT ok AND dll MATCHES "^libsh(64)?\\.dll$" AND image_name MATCHES "_tests\\.exe$")
            set(ok TRUE)
        endif()
        if(NOT ok)
            list(APPEND bad "${image_name} imports ${dll}")
        endif()
    endforeach()
endforeach()
if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "DLLs that Windows does not ship:\n  ${text}")
endif()
list(LENGTH images n)
message(STATUS "${n} executables and DLLs import only what Windows ships")
