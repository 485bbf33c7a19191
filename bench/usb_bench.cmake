# The USB exchange against a bare write and read on the emulated bus (scripts/bench_usb.sh): the
# core linked statically, so the benchmark can open the instrument's pipes through the platform
# itself. Built when the USB test bus is.
if(TARGET usbtest_bus)
  add_executable(usb_exchange_bench ${CMAKE_CURRENT_LIST_DIR}/usb_exchange_bench.cpp)
  target_link_libraries(usb_exchange_bench PRIVATE qvconnector_core usbtest_bus)
endif()
