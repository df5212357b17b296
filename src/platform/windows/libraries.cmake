target_link_libraries(fm_platform PUBLIC bcrypt shell32 user32 kernel32)
