target_link_libraries(fm_platform PUBLIC bcrypt iphlpapi ws2_32 shell32 user32 kernel32)
