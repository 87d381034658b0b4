# Writes the clock changes of Europe/Prague, read from the build machine's time-zone file (TZif,
# as Debian's tzdata installs it), into a C++ table that kyrlib compiles in. The plant computer
# has no time-zone files (Windows), so the changes travel inside the program; past the last
# change the file lists, kyrlib follows the EU rule itself.
#
# Runs as a script on the build machine, also when the program is cross-compiled:
#   cmake -DZONEINFO=/usr/share/zoneinfo/Europe/Prague -DOUTPUT=prague_zone_table.inc
#         -P prague_zone.cmake
#
# The output holds one row per change, `{utc_seconds, offset_seconds},`, in time order: from that
# instant on, the wall clock shows UTC plus the offset. The first row has the instant
# INT64_MIN and gives the offset before the first change (local mean time).

cmake_minimum_required(VERSION 3.25)

if(NOT ZONEINFO OR NOT OUTPUT)
    message(FATAL_ERROR "prague_zone.cmake needs -DZONEINFO=<TZif file> and -DOUTPUT=<file>")
endif()
if(NOT EXISTS "${ZONEINFO}")
    message(FATAL_ERROR "time-zone file ${ZONEINFO} not found (install Debian's tzdata on the "
                        "build machine, or set KYR_PRAGUE_ZONEINFO)")
endif()

file(READ "${ZONEINFO}" hex HEX)
string(LENGTH "${hex}" hex_len)

# Unsigned big-endian number of `bytes` bytes at byte offset `at`.
function(tzif_unsigned out at bytes)
    math(EXPR pos "${at} * 2")
    math(EXPR len "${bytes} * 2")
    math(EXPR end "${pos} + ${len}")
    if(end GREATER hex_len)
        message(FATAL_ERROR "${ZONEINFO}: cut off at byte ${at}")
    endif()
    string(SUBSTRING "${hex}" ${pos} ${len} digits)
    math(EXPR value "0x${digits}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# Signed (two's complement) big-endian number of 4 or 8 bytes at byte offset `at`. An 8-byte
# number is put together from its halves, since CMake's arithmetic is signed 64-bit.
function(tzif_signed out at bytes)
    if(bytes EQUAL 4)
        tzif_unsigned(v ${at} 4)
        if(v GREATER_EQUAL 2147483648)
            math(EXPR v "${v} - 4294967296")
        endif()
    else()
        tzif_signed(high ${at} 4)
        math(EXPR low_at "${at} + 4")
        tzif_unsigned(low ${low_at} 4)
        math(EXPR v "${high} * 4294967296 + ${low}")
    endif()
    set(${out} ${v} PARENT_SCOPE)
endfunction()

# The header at byte offset `at`: the version byte and the six counts.
function(tzif_header at)
    math(EXPR pos "${at} * 2")
    string(SUBSTRING "${hex}" ${pos} 8 magic)
    if(NOT magic STREQUAL "545a6966")  # "TZif"
        message(FATAL_ERROR "${ZONEINFO}: not a TZif file (no magic at byte ${at})")
    endif()
    math(EXPR v_at "${at} + 4")
    tzif_unsigned(version ${v_at} 1)
    set(names isutcnt isstdcnt leapcnt timecnt typecnt charcnt)
    math(EXPR field "${at} + 20")
    foreach(name IN LISTS names)
        tzif_unsigned(n ${field} 4)
        set(${name} ${n} PARENT_SCOPE)
        math(EXPR field "${field} + 4")
    endforeach()
    set(version ${version} PARENT_SCOPE)
endfunction()

# The size of a data block after its 44-byte header, with `tsize`-byte times.
function(tzif_block_size out tsize)
    math(EXPR size "${timecnt} * ${tsize} + ${timecnt} + ${typecnt} * 6 + ${charcnt} + ${leapcnt} * (${tsize} + 4) + ${isstdcnt} + ${isutcnt}")
    set(${out} ${size} PARENT_SCOPE)
endfunction()

tzif_header(0)
set(block 44)
set(tsize 4)
# Version 2 and later repeat the data with 64-bit times after the first block; that copy reaches
# beyond 2038 and is the one to read.
if(version GREATER_EQUAL 50)  # '2'
    tzif_block_size(v1_size 4)
    math(EXPR second "44 + ${v1_size}")
    tzif_header(${second})
    math(EXPR block "${second} + 44")
    set(tsize 8)
endif()
if(timecnt EQUAL 0 OR typecnt EQUAL 0)
    message(FATAL_ERROR "${ZONEINFO}: no clock changes listed")
endif()

math(EXPR types_at "${block} + ${timecnt} * ${tsize} + ${timecnt}")
set(offsets "")
math(EXPR last_type "${typecnt} - 1")
foreach(t RANGE ${last_type})
    math(EXPR at "${types_at} + ${t} * 6")
    tzif_signed(utoff ${at} 4)
    list(APPEND offsets ${utoff})
endforeach()

# Local time type 0 stands for the time before the first change.
list(GET offsets 0 first_offset)
set(rows "    {INT64_MIN, ${first_offset}},\n")
set(previous ${first_offset})
set(count 0)
math(EXPR last_change "${timecnt} - 1")
foreach(i RANGE ${last_change})
    math(EXPR at "${block} + ${i} * ${tsize}")
    tzif_signed(when ${at} ${tsize})
    math(EXPR idx_at "${block} + ${timecnt} * ${tsize} + ${i}")
    tzif_unsigned(type ${idx_at} 1)
    if(type GREATER_EQUAL typecnt)
        message(FATAL_ERROR "${ZONEINFO}: change ${i} names local time type ${type}")
    endif()
    list(GET offsets ${type} offset)
    # Changes of name or of the summer-time flag alone leave the clock where it is.
    if(NOT offset EQUAL previous)
        string(APPEND rows "    {${when}, ${offset}},\n")
        set(previous ${offset})
        math(EXPR count "${count} + 1")
    endif()
endforeach()

set(content "// Written by the build from ${ZONEINFO} (cmake/prague_zone.cmake); do not edit.
// ${count} clock changes of Europe/Prague: {seconds since 1970 UTC, offset from UTC in seconds}.
${rows}")
file(WRITE "${OUTPUT}" "${content}")
