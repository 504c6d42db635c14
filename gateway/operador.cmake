# What an operator uses around the gateway: the configuration check behind
# `mvlproxy --check` (and every load), and the Prometheus metrics on cpp-httplib.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(mvl_gateway PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/comprobacion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metricas.cpp)
target_link_libraries(mvl_gateway PRIVATE PkgConfig::HTTPLIB)
