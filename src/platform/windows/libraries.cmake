target_link_libraries(fm_platform PUBLIC bcrypt iphlpapi shell32 user32 kernel32)
