# Copies SOURCE into the folder TARGET when it exists: a Windows build made without the Linux
# build first still builds, and its bootstrap simply lacks the Linux programs.
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}" DESTINATION "${TARGET}")
endif()
