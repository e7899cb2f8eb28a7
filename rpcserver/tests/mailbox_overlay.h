/* The simulation's overlay of the mailbox ENI (mailbox_services.xml): the
 * drive's dictionary (0x3000 for complete access; 0x4000 with entries of 1,
 * 2, 4 and 40 bytes; 0x4100 with value info; 0x4200 with a long name) and
 * one SoE IDN. The mailbox tests and their Python client rely on its
 * values. */
#ifndef ECATMRPC_TESTS_MAILBOX_OVERLAY_H
#define ECATMRPC_TESTS_MAILBOX_OVERLAY_H

inline constexpr char kMailboxOverlay[] =
    "slave @1\n"
    "object 0x3000 record Settings\n"
    "entry 0 USINT 8 ro 2\n"
    "entry 1 UINT 16 rw 0 Speed\n"
    "entry 2 UDINT 32 rw 0 Position\n"
    "object 0x4000 record Values\n"
    "entry 0 USINT 8 ro 4\n"
    "entry 1 USINT 8 rw 0x11 One\n"
    "entry 2 UINT 16 rw 0x2222 Two\n"
    "entry 3 UDINT 32 rw 0x44444444 Four\n"
    "entry 4 OCTETS 320 rw 000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627 Forty\n"
    "object 0x4100 record Bits\n"
    "entry 0 USINT 8 ro 3\n"
    "entry 1 BOOL 1 rw 1 Flag default 1 min 0 max 1\n"
    "entry 2 0x0006 12 rw 0xABC Twelve default 0xABC min 0x123 max 0xFED\n"
    "entry 3 UDINT 32 rw 0 Wide default 0x12345678 min 0x01020304 max 0xF1F2F3F4\n"
    "object 0x4200 var AnObjectWhoseNameIsLongerThanTheBuffer\n"
    "entry 0 UDINT 32 rw 0\n"
    "idn 0 32 10270000 name Speed\n";

#endif
