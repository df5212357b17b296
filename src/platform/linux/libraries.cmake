# libpcap for the packet capture (Debian's libpcap-dev).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FM_PCAP QUIET IMPORTED_TARGET libpcap)
endif()
if(TARGET PkgConfig::FM_PCAP)
  target_link_libraries(fm_platform PUBLIC PkgConfig::FM_PCAP)
else()
  find_library(FM_PCAP_LIBRARY pcap REQUIRED)
  target_link_libraries(fm_platform PUBLIC ${FM_PCAP_LIBRARY})
endif()

# The owner search's BPF program: compiled with clang for the kernel's BPF
# target, then built into the executable; loaded with libbpf
# (Debian's clang and libbpf-dev).
find_package(PkgConfig REQUIRED)
find_program(FM_CLANG NAMES clang clang-14 REQUIRED)
pkg_check_modules(FM_LIBBPF REQUIRED IMPORTED_TARGET libbpf)
target_link_libraries(fm_platform PUBLIC PkgConfig::FM_LIBBPF)
set(FM_BPF_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/linux/socket_holders.bpf.c)
set(FM_BPF_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/socket_holders.bpf.o)
set(FM_BPF_CPP ${CMAKE_CURRENT_BINARY_DIR}/socket_holders_program.cpp)
add_custom_command(
  OUTPUT ${FM_BPF_OBJECT}
  COMMAND ${FM_CLANG} -O2 -g -target bpf -Wall -Werror
          -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}
          -c ${FM_BPF_SOURCE} -o ${FM_BPF_OBJECT}
  DEPENDS ${FM_BPF_SOURCE}
  COMMENT "Compiling socket_holders.bpf.c"
  VERBATIM)
add_custom_command(
  OUTPUT ${FM_BPF_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${FM_BPF_OBJECT} -DOUTPUT=${FM_BPF_CPP}
          -DFUNCTION=socketHoldersProgram -DHEADER=platform/linux/kernel_file_tables.h
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${FM_BPF_OBJECT} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding socket_holders.bpf.o"
  VERBATIM)
target_sources(fm_platform PRIVATE ${FM_BPF_CPP})
