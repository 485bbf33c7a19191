# The udev rule (packaging/udev/70-qvconnector.rules.in) gets one line per instrument of the
# library's device match table, so the ids are written in one place only. Sets QV_UDEV_RULE to
# the generated file.
set(qv_match_table ${PROJECT_SOURCE_DIR}/src/usb/device_match_table.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qv_match_table})
file(READ ${qv_match_table} qv_table_text)
string(REGEX MATCHALL "\"vid_[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]&pid_[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]\""
  qv_ids "${qv_table_text}")
if(NOT qv_ids)
  message(FATAL_ERROR "no \"vid_XXXX&pid_XXXX\" entries in ${qv_match_table} for the udev rule")
endif()
set(QV_UDEV_MATCHES "")
foreach(id IN LISTS qv_ids)
  string(TOLOWER "${id}" id)
  string(SUBSTRING "${id}" 5 4 vendor)
  string(SUBSTRING "${id}" 14 4 product)
  string(APPEND QV_UDEV_MATCHES "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
    "ATTR{idVendor}==\"${vendor}\", ATTR{idProduct}==\"${product}\", "
    "GROUP=\"plugdev\", MODE=\"0660\", TAG+=\"uaccess\"\n")
endforeach()
string(STRIP "${QV_UDEV_MATCHES}" QV_UDEV_MATCHES)
set(QV_UDEV_RULE ${PROJECT_BINARY_DIR}/package/70-qvconnector.rules)
configure_file(${PROJECT_SOURCE_DIR}/packaging/udev/70-qvconnector.rules.in ${QV_UDEV_RULE} @ONLY)
