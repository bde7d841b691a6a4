# Writes the boot ROM's valid-user-code checksum into vector word 7 of an
# image: the 32-bit sum of words 0..7 must be zero or the boot ROM stays in
# ISP mode. Patches the ELF's .vectors section in place.
#
#   cmake -DELF=speedlab.elf -DOBJCOPY=arm-none-eabi-objcopy -P patch_boot_checksum.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var ELF OBJCOPY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "patch_boot_checksum: ${var} is not set")
  endif()
endforeach()

set(work "${ELF}.vectors")
execute_process(COMMAND "${OBJCOPY}" -O binary -j .vectors "${ELF}" "${work}.bin"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "patch_boot_checksum: cannot extract .vectors from ${ELF}")
endif()

file(READ "${work}.bin" vectors HEX)
string(LENGTH "${vectors}" hex_length)
if(hex_length LESS 64)
  message(FATAL_ERROR "patch_boot_checksum: .vectors of ${ELF} is shorter than 8 words")
endif()

# Little-endian word n of the hex dump.
function(read_word hex n out)
  math(EXPR at "${n} * 8")
  set(value 0)
  foreach(byte 3 2 1 0)
    math(EXPR pos "${at} + ${byte} * 2")
    string(SUBSTRING "${hex}" ${pos} 2 b)
    math(EXPR value "(${value} << 8) | 0x${b}")
  endforeach()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# value as exactly `digits` upper-case hex digits.
function(to_hex value digits out)
  math(EXPR text "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${text}" 2 -1 text)
  string(LENGTH "${text}" length)
  math(EXPR pad "${digits} - ${length}")
  if(pad GREATER 0)
    string(REPEAT "0" ${pad} zeros)
    set(text "${zeros}${text}")
  endif()
  string(TOUPPER "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(sum 0)
foreach(n RANGE 0 6)
  read_word("${vectors}" ${n} word)
  math(EXPR sum "(${sum} + ${word}) & 0xFFFFFFFF")
endforeach()
math(EXPR checksum "(0x100000000 - ${sum}) & 0xFFFFFFFF")

# Bytes 28..31 become the checksum, least significant byte first.
to_hex(${checksum} 8 digits)
string(SUBSTRING "${digits}" 6 2 b0)
string(SUBSTRING "${digits}" 4 2 b1)
string(SUBSTRING "${digits}" 2 2 b2)
string(SUBSTRING "${digits}" 0 2 b3)
string(SUBSTRING "${vectors}" 0 56 head)
string(SUBSTRING "${vectors}" 64 -1 tail)
string(TOUPPER "${head}${b0}${b1}${b2}${b3}${tail}" vectors)

# CMake cannot write raw bytes, so the patched section goes through Intel HEX
# text, which objcopy turns back into binary.
string(LENGTH "${vectors}" hex_length)
math(EXPR n_bytes "${hex_length} / 2")
set(ihex "")
set(offset 0)
while(offset LESS n_bytes)
  math(EXPR count "${n_bytes} - ${offset}")
  if(count GREATER 16)
    set(count 16)
  endif()
  math(EXPR pos "${offset} * 2")
  math(EXPR len "${count} * 2")
  string(SUBSTRING "${vectors}" ${pos} ${len} data)
  math(EXPR record_sum "${count} + (${offset} >> 8) + (${offset} & 0xFF)")
  math(EXPR last "${len} - 2")
  foreach(i RANGE 0 ${last} 2)
    string(SUBSTRING "${data}" ${i} 2 b)
    math(EXPR record_sum "${record_sum} + 0x${b}")
  endforeach()
  math(EXPR record_check "(0x100 - (${record_sum} & 0xFF)) & 0xFF")
  to_hex(${count} 2 count_hex)
  to_hex(${offset} 4 address_hex)
  to_hex(${record_check} 2 check_hex)
  string(APPEND ihex ":${count_hex}${address_hex}00${data}${check_hex}\n")
  math(EXPR offset "${offset} + ${count}")
endwhile()
string(APPEND ihex ":00000001FF\n")
file(WRITE "${work}.hex" "${ihex}")

execute_process(COMMAND "${OBJCOPY}" -I ihex -O binary "${work}.hex" "${work}.patched.bin"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "patch_boot_checksum: objcopy rejected the patched vectors")
endif()
execute_process(COMMAND "${OBJCOPY}" --update-section ".vectors=${work}.patched.bin" "${ELF}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "patch_boot_checksum: cannot update .vectors of ${ELF}")
endif()
file(REMOVE "${work}.bin" "${work}.hex" "${work}.patched.bin")
to_hex(${checksum} 8 checksum_hex)
message(STATUS "boot checksum 0x${checksum_hex} written to vector word 7 of ${ELF}")
