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

# libcrypto for decrypting QUIC Initial packets (Debian's libssl-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FM_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(fm_platform PUBLIC PkgConfig::FM_LIBCRYPTO)

# The owner search's BPF programs: compiled with clang for the kernel's BPF
# target, then built into the executable; loaded with libbpf (Debian's clang
# and libbpf-dev).
find_package(PkgConfig REQUIRED)
find_program(FM_CLANG NAMES clang clang-14 REQUIRED)
pkg_check_modules(FM_LIBBPF REQUIRED IMPORTED_TARGET libbpf)
target_link_libraries(fm_platform PUBLIC PkgConfig::FM_LIBBPF)
# name: the source linux/<name>.bpf.c; function: what returns its bytes,
# declared in header.
function(fm_bpf_program name function header)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/linux/${name}.bpf.c)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.bpf.o)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/${name}_program.cpp)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${FM_CLANG} -O2 -g -target bpf -mcpu=v3 -Wall -Werror
            -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c ${source} -o ${object}
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/linux/connection_history.bpf.h
            ${CMAKE_CURRENT_SOURCE_DIR}/linux/kernel_types.bpf.h
            ${CMAKE_CURRENT_SOURCE_DIR}/linux/capture_sizes.h
    COMMENT "Compiling ${name}.bpf.c"
    VERBATIM)
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${object} -DOUTPUT=${embedded}
            -DFUNCTION=${function} -DHEADER=${header}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${object} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${name}.bpf.o"
    VERBATIM)
  target_sources(fm_platform PRIVATE ${embedded})
endfunction()
fm_bpf_program(socket_holders socketHoldersProgram platform/linux/kernel_file_tables.h)
fm_bpf_program(tcp_closes tcpClosesProgram platform/linux/kernel_connection_history.h)
fm_bpf_program(udp_sends udpSendsProgram platform/linux/kernel_connection_history.h)
fm_bpf_program(hello_segments helloSegmentsProgram platform/linux/kernel_capture_filter.h)

# libdbus for desktop notifications on the user's session bus (Debian's
# libdbus-1-dev).
pkg_check_modules(FM_DBUS REQUIRED IMPORTED_TARGET dbus-1)
target_link_libraries(fm_platform PUBLIC PkgConfig::FM_DBUS)
