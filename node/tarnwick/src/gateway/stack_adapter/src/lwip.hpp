#pragma once
// The stack library's C headers. Its options header declares its lock functions outside any extern "C" block, so
// every header of the library is read inside one here.

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#if LWIP_VERSION_MAJOR != 2 || LWIP_VERSION_MINOR != 1 || LWIP_VERSION_REVISION != 3
#error "the stack adapter is written against lwIP 2.1.3: its hooks replace functions of that version"
#endif
