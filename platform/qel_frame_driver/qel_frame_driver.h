// Stand-in for the kernel frame driver: adapter "qel_<ifname>" is an
// AF_PACKET socket for EtherType 0x88A4 on Linux interface <ifname>, so the
// master puts real frames on a real or virtual Ethernet link.
#ifndef QEL_FRAME_DRIVER_H
#define QEL_FRAME_DRIVER_H

#include "ecat_osal_driver.h"

// Environment variable that makes a library with the stand-in linked in use it.
#define QEL_FRAME_DRIVER_STANDIN_VARIABLE "QEL_FRAME_DRIVER_STANDIN"
// How long a waiting read (mode 1) waits for a frame before it returns 0.
#define QEL_FRAME_DRIVER_WAIT_MS 10

extern "C" const EcatDrvDeviceLayer* QelFrameDriverStandInLayer(void);

#endif
