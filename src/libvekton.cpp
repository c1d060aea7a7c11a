// libvekton.so is made of the static libraries linked whole; see CMakeLists.txt.
