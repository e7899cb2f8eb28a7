/* The fieldbus service table: one C table of functions that a fieldbus
 * service plug-in publishes in the host's object registry, through which the
 * motion side (drive profiles) looks up process-data variables of the bus,
 * reads and writes them once per motion cycle and creates SDO transfer
 * blocks. Both fieldbus service plug-ins (master interfaces 1.5 and 2) fill
 * this one layout with their own functions and their own kind word.
 *
 * A reader of a registry entry first checks that the size word is
 * QEL_FIELDBUS_SERVICE_SIZE and the kind word the kind it expects. The size
 * word is that constant on every build (the table's size on the 32-bit
 * target); on 64-bit builds the pointers are pointer-sized and the kind word
 * moves with them, so compare against the constants, never sizeof.
 *
 * Threads: GetPdo and SetPdo run on the host's cycle thread with flag 0 and
 * on any other thread with a non-zero flag; the create and release
 * functions are for set-up time (they ask the master and allocate). */
#ifndef SERVICE_ECATMQEL15_QEL_FIELDBUS_SERVICE_H
#define SERVICE_ECATMQEL15_QEL_FIELDBUS_SERVICE_H

#include <stddef.h>
#include <stdint.h>

/* The table's size word, and the kind words behind it. */
#define QEL_FIELDBUS_SERVICE_SIZE 40u
#define QEL_FIELDBUS_KIND_BASE 0u
#define QEL_FIELDBUS_KIND_EM15 1u /* the plug-in for master interface 1.5 */
#define QEL_FIELDBUS_KIND_EM2 2u  /* the plug-in for master interface 2 */

/* QelFieldbusServiceResult: results of the table's functions. */
typedef uint32_t QelFieldbusServiceResult;
#define QEL_FIELDBUS_OK 0u
#define QEL_FIELDBUS_E_NULL 1u           /* a required argument or the table is null */
#define QEL_FIELDBUS_E_HEADER_KIND 2u    /* header size word not 20; interface 2 also: wrong entity kind */
#define QEL_FIELDBUS_E_NO_MEMORY 3u
#define QEL_FIELDBUS_E_REGISTRY 4u       /* registry or cycle-processor operation failed */
#define QEL_FIELDBUS_E_READ 5u           /* bad type or failed master access on a read; interface 2: input type */
#define QEL_FIELDBUS_E_WRITE_TYPE 6u     /* unsupported data type on a write */
#define QEL_FIELDBUS_E_SDO_IDENT 7u      /* bad SDO ident or slave address */
#define QEL_FIELDBUS_E_UNSUPPORTED 11u   /* not supported by this service */
#define QEL_FIELDBUS_E_NOT_FOUND 12u     /* variable not found, or the master refused the lookup */
#define QEL_FIELDBUS_E_MASTER 13u        /* bringing up the master failed */
#define QEL_FIELDBUS_E_INTERFACE 14u     /* process-image interface failed, or its size changed */
#define QEL_FIELDBUS_E_QUEUES 15u        /* the service's queues are not built */
#define QEL_FIELDBUS_E_SYNC_EVENT 16u
#define QEL_FIELDBUS_E_ENI_CRC 17u
#define QEL_FIELDBUS_E_QUEUE_FULL 19u
#define QEL_FIELDBUS_E_RANGE 20u         /* value outside the data type's range */
#define QEL_FIELDBUS_E_BIT_COPY 21u      /* interface 2: a bit-level copy by the master failed */
#define QEL_FIELDBUS_E_DIRECTION 22u     /* write to an input, read of an output */

/* Data types of a variable header. */
#define QEL_BUS_TYPE_SINT 5u
#define QEL_BUS_TYPE_USINT 6u
#define QEL_BUS_TYPE_INT 7u
#define QEL_BUS_TYPE_UINT 8u
#define QEL_BUS_TYPE_DINT 9u
#define QEL_BUS_TYPE_UDINT 10u

/* Status of QelProfileActualData and QelProfileSetData. */
#define QEL_PROFILE_STATUS_OK 1u     /* valid / accepted */
#define QEL_PROFILE_STATUS_FAILED 3u

#define QEL_BUS_VAR_HEADER_SIZE 20u

/* A process-data variable as a service hands it out (20 bytes); allocated
 * by the create functions, owned by the client, given back with
 * PdoConfigRelease. */
typedef struct QelBusVarHeader {
  uint32_t size;      /* QEL_BUS_VAR_HEADER_SIZE */
  uint32_t bitOffset; /* in its process image */
  uint32_t bitSize;
  uint32_t dataType;  /* QEL_BUS_TYPE_*; others are refused by reads and writes */
  uint8_t isInput;    /* 1 input image, 0 output image */
  uint8_t reserved[3];
} QelBusVarHeader;

/* GetPdo's result: value and status (1 valid, 3 failed). */
typedef struct QelProfileActualData {
  int32_t value;
  uint32_t status;
} QelProfileActualData;

/* SetPdo's argument: value, and the status written back (1 accepted, 3
 * failed). */
typedef struct QelProfileSetData {
  int32_t value;
  uint32_t status;
} QelProfileSetData;

typedef struct QelFieldbusService QelFieldbusService;
typedef struct QelBusFbWriteSdo QelBusFbWriteSdo;
typedef struct QelBusFbReadSdo QelBusFbReadSdo;

/* States of an SDO record. */
#define QEL_BUS_SDO_IDLE 0u
#define QEL_BUS_SDO_DONE 1u
#define QEL_BUS_SDO_BUSY 2u
#define QEL_BUS_SDO_FAILED 3u

/* An SDO transfer record as a service hands it out (FbWriteSdoCreate,
 * FbReadSdoCreate): the part every client uses; the service's own fields
 * follow it. The client raises Execute and calls run(record) once per cycle
 * until state is done or failed, then lowers Execute (the next run goes back
 * to idle) and gives the record back through the table's release entry. run
 * never blocks. */
struct QelBusFbWriteSdo {
  uint8_t Execute;
  uint8_t data[8]; /* bytes to write, little-endian as on the bus */
  uint32_t size;   /* 1 to 8 */
  uint32_t state;  /* QEL_BUS_SDO_*, of the last run */
  void (*run)(QelBusFbWriteSdo* record);
};
struct QelBusFbReadSdo {
  uint8_t Execute;
  uint8_t state;   /* QEL_BUS_SDO_*, of the last run */
  uint8_t data[8]; /* bytes read */
  uint32_t size;   /* bytes read, at most 8 */
  void (*run)(QelBusFbReadSdo* record);
};

/* The table. Results are QelFieldbusServiceResult; a null table gives 1. */
struct QelFieldbusService {
  uint32_t size; /* QEL_FIELDBUS_SERVICE_SIZE */
  /* The variable of that name: a new header in *out. */
  QelFieldbusServiceResult (*PdoConfigCreateByName)(QelFieldbusService* table, const char* name,
                                                    QelBusVarHeader** out);
  /* The first variable of the slave (physical address) with that object
   * index (subindex not compared): a new header in *out. */
  QelFieldbusServiceResult (*PdoConfigCreateByIndex)(QelFieldbusService* table, uint16_t slaveAddress,
                                                     uint16_t objectIndex, QelBusVarHeader** out);
  /* Frees a header whose size word is 20; anything else (null too) is left. */
  void (*PdoConfigRelease)(QelBusVarHeader* header);
  /* Reads an input variable of the last cycle; flag non-zero off the cycle
   * thread. */
  QelFieldbusServiceResult (*GetPdo)(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                     QelProfileActualData* data);
  /* Writes an output variable in the next commit; flag 0 on the cycle
   * thread, non-zero elsewhere. */
  QelFieldbusServiceResult (*SetPdo)(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                     QelProfileSetData* data);
  /* A new SDO record for the slave and object that ident names (format of
   * the host's services library): 7 an ident that does not parse or a slave
   * the master does not know; 3 no memory. */
  QelFieldbusServiceResult (*FbWriteSdoCreate)(QelFieldbusService* table, const char* ident, QelBusFbWriteSdo** out);
  /* Gives the record back, its transfer abandoned if one runs; null does
   * nothing. */
  void (*FbWriteSdoRelease)(QelBusFbWriteSdo* block);
  QelFieldbusServiceResult (*FbReadSdoCreate)(QelFieldbusService* table, const char* ident, QelBusFbReadSdo** out);
  void (*FbReadSdoRelease)(QelBusFbReadSdo* block);
  uint32_t kind; /* QEL_FIELDBUS_KIND_*, directly behind the nine functions */
};

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QelBusVarHeader) == 20 && offsetof(QelBusVarHeader, isInput) == 16,
              "the variable header's layout");
static_assert(offsetof(QelFieldbusService, PdoConfigCreateByName) == 4 && offsetof(QelFieldbusService, GetPdo) == 16 &&
                  offsetof(QelFieldbusService, FbReadSdoRelease) == 36,
              "the table's function offsets on the target");
static_assert(offsetof(QelFieldbusService, kind) == QEL_FIELDBUS_SERVICE_SIZE,
              "the kind word stands directly behind the table");
#endif

#endif
