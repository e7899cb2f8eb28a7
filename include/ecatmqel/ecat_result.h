/* Result codes of the EtherCAT master library and their texts.
 *
 * A result is a 16-bit code in a 32-bit integer: 0 success, bit 0x8000 set an
 * error, other non-zero values informational. Callers test (code & 0x8000).
 * Every name of a code comes from the two lists below, so a value has one name
 * and the text lookup (EcatGetErrorMessage) reads the same rows. */
#ifndef ECATMQEL_ECAT_RESULT_H
#define ECATMQEL_ECAT_RESULT_H

#include <stdint.h>

#define ECAT_API __attribute__((visibility("default")))

#define ECAT_ERROR_BIT 0x8000u
#define ECAT_FAILED(code) (((code) & ECAT_ERROR_BIT) != 0)

/* The codes with a text: X(name, value, text), sorted by value, texts fixed
 * and quoted as clients see them (misspellings included). The mailbox, CoE,
 * FoE, AoE, SoE and DC codes of later modules go into this same list, so that
 * each gets its name and its text in one place. */
#define ECAT_RESULT_CODES(X) \
  /* Success and information. */ \
  X(ECAT_S_NOERROR, 0x0000u, "No error") \
  X(ECAT_S_MORECALLS, 0x0001u, "Buffer size limit for current call. Require more calls") \
  X(ECAT_S_NOMOREITEMS, 0x0002u, "No more items (for get next functions)") \
  X(ECAT_S_PISYNCHRONIZED, 0x0003u, "Process Image double buffer is already synchronized") \
  X(ECAT_S_NOMOREITEMSWAIT, 0x0004u, "No more items, but wait for new events(mailbox)") \
  X(ECAT_S_TIMEOUT, 0x0005u, "Timeout") \
  X(ECAT_S_THREADEXIT, 0x0006u, "Thread exit code") \
  X(ECAT_S_QUEUED, 0x0007u, "Call need synchronization (internal)") \
  X(ECAT_S_REDUNDANCY, 0x0008u, "Indicate network redundancy state") \
  X(ECAT_S_TRYAGAIN, 0x0009u, "Try again") \
  X(ECAT_S_STATECHANGED, 0x000Au, "Object has changed its state.") \
  /* Process-image access warnings, not errors. */ \
  X(ECAT_W_PIACCESSLATE, 0x0210u, "PI access is to late, some bus data can be lost") \
  X(ECAT_W_PIACCESSFAST, 0x0220u, "PI access is to fast, no bus data change since last access") \
  /* General errors. */ \
  X(ECAT_E_NOMEMORY, 0x8001u, "Memory limit(usually can not allocate new memory)") \
  X(ECAT_E_INVALIDARG, 0x8002u, "Function calls with invalid arguments") \
  X(ECAT_E_FAIL, 0x8003u, "General error") \
  X(ECAT_E_NOTIMPL, 0x8004u, "Function not implemented") \
  X(ECAT_E_XMLOPEN, 0x8005u, "Can't open xml file") \
  X(ECAT_E_XMLINVALID, 0x8006u, "Xml configuration file contains errors") \
  X(ECAT_E_NOTCONFIGURED, 0x8007u, "Master not configured. You must configure master before call") \
  X(ECAT_E_NOTCONNECTED, 0x8008u, "Master not connected. You must connect master before call") \
  X(ECAT_E_ALREADYCONNECTED, 0x8009u, "Master already connected") \
  X(ECAT_E_INVALIDSLAVEINDEX, 0x800Au, "Invalid slave index") \
  X(ECAT_E_INVALIDTRANSITION, 0x800Bu, "Invalid transition. Can't transit master to request state") \
  X(ECAT_E_LOADDRIVER, 0x800Cu, "Can't load driver") \
  X(ECAT_E_NOTFOUND_DRVOP, 0x800Du, "Can't initialize driver") \
  X(ECAT_E_DRIVERNOTSUPPORTED, 0x800Eu, "Driver not supported") \
  X(ECAT_E_DRIVERNOTLOADED, 0x800Fu, "Driver not loaded") \
  X(ECAT_E_CANTSENDFRAME, 0x8010u, "Can't send frame") \
  X(ECAT_E_CANTRECVFRAME, 0x8011u, "Can't receive frame") \
  X(ECAT_E_TRACEOVERFLOW, 0x8012u, "Trace buffer overflow") \
  X(ECAT_E_INCORRECTTRANSITION, 0x8013u, "Incorrect transition for current master state") \
  X(ECAT_E_TRANSITION, 0x8014u, "Transition error") \
  X(ECAT_E_INVALIDPOINTER, 0x8015u, "Invalid pointer") \
  X(ECAT_E_INVALIDCMDTYPE, 0x8016u, "Invalid command type") \
  X(ECAT_E_TRANSITIONFORBIDDEN, 0x8017u, "Transition forbidden (can't send frames to the network)") \
  X(ECAT_E_CALLTIMEOUT, 0x8018u, "Call timeout") \
  X(ECAT_E_COEABORTED, 0x8019u, "Mailbox CanOpen transition aborted") \
  X(ECAT_E_INVALIDWKC, 0x801Au, "Invalid working counter received") \
  X(ECAT_E_INVALIDSLAVESTATE, 0x801Bu, "Invalid slave state") \
  X(ECAT_E_SNAPSHOTDATALOST, 0x801Cu, "Data lose at snapshot call") \
  X(ECAT_E_ACYCDATANOTSET, 0x8025u, "Acyclic cmd data is not set") \
  X(ECAT_E_ADDRESERVEDCMD, 0x8026u, "Can't add reserved cmd to command container") \
  X(ECAT_E_BUFFERSIZE, 0x8027u, "Buffer size limit") \
  X(ECAT_E_BUILDTELEGRAM, 0x8028u, "Can't build ecat telegram") \
  X(ECAT_E_BUILDFRAME, 0x8029u, "Can't build ecat frame") \
  X(ECAT_E_LOADCONFIGSTATE, 0x802Au, "Can't load configuration at current master state") \
  X(ECAT_E_LOADCONFIGVERIFY, 0x802Bu, "Can't load configuration because verification errors") \
  X(ECAT_E_READSLAVESTATES, 0x802Cu, "Can't read slave states from network") \
  X(ECAT_E_SLAVETRANSITION, 0x802Du, "Can't transit slave to request state") \
  X(ECAT_E_SENDINITCMDS, 0x802Eu, "Can't send master init commands") \
  X(ECAT_E_ALREADYSTARTED, 0x802Fu, "Master already started") \
  X(ECAT_E_THREADINIT, 0x8030u, "Can't initialize thread") \
  X(ECAT_E_EEPROMREAD, 0x8031u, "Error occurred while reading EEPROM") \
  X(ECAT_E_MBXNOTSUPPORTED, 0x8032u, "Mailbox not supported") \
  X(ECAT_E_COENOTSUPPORTED, 0x8033u, "Mailbox CoE not supported") \
  X(ECAT_E_PIALREADYUNLOCKED, 0x8034u, "Process Image already unlocked") \
  X(ECAT_E_INVALIDFRAMESIZE, 0x8035u, "Process frame error: invalid frame size") \
  X(ECAT_E_UNSUPPORTEDFRAMETYPE, 0x8036u, "Process frame error: unsupported EtherCAT frame type") \
  X(ECAT_E_INVALIDLENGTH, 0x8037u, "Process frame error: invalid command length") \
  X(ECAT_E_INVALIDDATA, 0x8038u, "Process frame error: invalid internal data") \
  X(ECAT_E_EEPROMWRITE, 0x8039u, "Error occurred while writing EEPROM") \
  X(ECAT_E_NOTSTARTED, 0x803Au, "Master not started. You must start master before call") \
  X(ECAT_E_ARRAYBOUNDS, 0x803Bu, "Array bounds error exceeded") \
  X(ECAT_E_FRAMERECVTIMEOUT, 0x803Du, "Frame receive time-out") \
  X(ECAT_E_EEPROMDENIED, 0x803Eu, "Access to EEPROM temporarily denied") \
  X(ECAT_E_BUSY, 0x803Fu, "Busy") \
  X(ECAT_E_INVALIDTIME, 0x8040u, "Invalid time") \
  X(ECAT_E_ABORTED, 0x8041u, "Call has been aborted") \
  X(ECAT_E_NOSLAVEPIREGION, 0x8042u, "Slave PI region doesn't exist") \
  X(ECAT_E_DCSYNC, 0x8043u, "EtherCAT DC synchronization error") \
  X(ECAT_E_BADCONTEXT, 0x8044u, "Bad context") \
  X(ECAT_E_NOTPERMITTED, 0x8045u, "Operation is not permitted") \
  X(ECAT_E_BADINI, 0x8046u, "Bad Master INI file content") \
  X(ECAT_E_BADOBJECT, 0x8047u, "Bad object") \
  X(ECAT_E_SUBSYSTEM, 0x8048u, "Can't send/receive data between Master subsystems") \
  X(ECAT_E_FILEOPEN, 0x8050u, "Can't open file") \
  X(ECAT_E_FILEWRITE, 0x8051u, "Can't write to file") \
  X(ECAT_E_FILEREAD, 0x8052u, "Can't read from file") \
  X(ECAT_E_ENCODE, 0x8054u, "Can't encode data") \
  X(ECAT_E_DECODE, 0x8055u, "Can't decode data") \
  X(ECAT_E_ADAPTERNOTFOUND, 0x8060u, "Ethernet adapter cannot be found.") \
  X(ECAT_E_QUEUENORESOURCE, 0x8070u, "Queue has no resource to complete operation.") \
  X(ECAT_E_QUEUEEMPTY, 0x8071u, "Queue has no items to return.") \
  X(ECAT_E_EMPTYBUS, 0x8082u, "Empty bus in the confuguration.") \
  /* CoE and VoE. */ \
  X(ECAT_E_COEDATATYPE, 0x8100u, "CoE: Unsupported CANOpen data type") \
  X(ECAT_E_COEREADONLY, 0x8101u, "CoE: Access to read only object") \
  X(ECAT_E_COEWRITEONLY, 0x8102u, "CoE: Access to write only object") \
  X(ECAT_E_COEINCOMPLETEDESC, 0x8103u, "CoE: Incomplete object entry description") \
  X(ECAT_E_COESDOINFO, 0x8104u, "CoE: SDO information error response") \
  X(ECAT_E_VOENOTSUPPORTED, 0x8150u, "Mailbox VoE not supported") \
  /* Users, master names, cyclic tasks and ports. */ \
  X(ECAT_E_MASTERLOCKED, 0x8200u, "Master is already locked") \
  X(ECAT_E_NORIGHTS, 0x8201u, "No rights to complete this operation") \
  X(ECAT_E_USERNOTFOUND, 0x8202u, "User not found in the configuration") \
  X(ECAT_E_MASTERNAMENOTFOUND, 0x8203u, "Master name cannot be found") \
  X(ECAT_E_CYCLICTASKNOTFOUND, 0x8204u, "ENI cyclic task cannot be found") \
  X(ECAT_E_PORTOPEN, 0x8205u, "Can't open requested port") \
  /* AoE and SoE. */ \
  X(ECAT_E_AOEERRORCODE, 0x8300u, "Error code in AoE header is received") \
  X(ECAT_E_AOERESULT, 0x8301u, "Result in AoE command response not 0") \
  X(ECAT_E_AOEHEADER, 0x8302u, "Failed to build/parse AoE header") \
  X(ECAT_E_AOENOTSUPPORTED, 0x8303u, "Mailbox AoE not supported") \
  X(ECAT_E_AOEROUTENOTFOUND, 0x8304u, "AoE route not found") \
  X(ECAT_E_SOENOTSUPPORTED, 0x8310u, "Mailbox SoE not supported") \
  X(ECAT_E_SOEERRORBIT, 0x8311u, "Error bit in SoE response is true. See error code for more information") \
  X(ECAT_E_SOEHEADER, 0x8312u, "Failed to build/parse SoE header") \
  X(ECAT_E_SOEFRAGMENTLEFT, 0x8313u, "SoE Fragment is left") \
  /* Object dictionary and CoE mailbox parsing. */ \
  X(ECAT_E_ODNOOBJECT, 0x8400u, "No object in OD") \
  X(ECAT_E_ODOBJECTEXISTS, 0x8401u, "Object is already in OD") \
  X(ECAT_E_ODDESCEXISTS, 0x8402u, "OD entry description already exists") \
  X(ECAT_E_ODCREATEDESC, 0x8403u, "Failed to create OD entry description") \
  X(ECAT_E_ODOBJECTTYPE, 0x8404u, "OD object type is invalid") \
  X(ECAT_E_ODACCESSTYPE, 0x8405u, "OD access type is invalid") \
  X(ECAT_E_ODDATATYPE, 0x8406u, "Invalid OD data type") \
  X(ECAT_E_ODACCESSDENIED, 0x8407u, "Access to OD denied") \
  X(ECAT_E_ODNOTCREATED, 0x8408u, "OD has not been created") \
  X(ECAT_E_MBXCOESERVICE, 0x8409u, "Mailbox error: not supported CoE service in CoE header") \
  X(ECAT_E_MBXSDOHEADER, 0x840Au, "Mailbox error: invalid CoE SDO header") \
  X(ECAT_E_MBXSDOLENGTH, 0x840Bu, "Mailbox error: CoE SDO service with Len < 10") \
  X(ECAT_E_MBXINVALIDSIZE, 0x840Cu, "Mailbox error: invalid size") \
  X(ECAT_E_ODNOSUBOBJECT, 0x840Du, "Sub-object not found in object") \
  X(ECAT_E_ODABOVEMAX, 0x840Eu, "Entry value is more than maximum") \
  X(ECAT_E_ODBELOWMIN, 0x840Fu, "Entry value is less than minimum") \
  /* Library and process-image regions. */ \
  X(ECAT_E_ALREADYINITIALIZED, 0x8509u, "Master library already initialized") \
  X(ECAT_E_PIREGIONOUTSIDE, 0x850Au, "The specified region is out of process image") \
  X(ECAT_E_PIREGIONMAPPED, 0x850Bu, "The specified region of process image is already mapped") \
  /* The library stopped without a start, a slave's external driver started \
   * or stopped without one. */ \
  X(ECAT_E_NOTSTARTEDLIBRARY, 0x850Cu, "Master library or driver not initialized") \
  /* Frame processing and mailbox protocol. */ \
  X(ECAT_E_FRAMEGENERAL, 0x8601u, "Process frame error: general error") \
  X(ECAT_E_FRAMEQUEUEFULL, 0x8602u, "Process frame error: queued is full") \
  X(ECAT_E_FRAMESCHEDULER, 0x8603u, "Process frame error: can't transfer frame to scheduler") \
  X(ECAT_E_FRAMEPREPARE, 0x8604u, "Process frame error: error preparing to send") \
  X(ECAT_E_FRAMEWAITTIMEOUT, 0x8605u, "Process frame error: waiting timeout is expired") \
  X(ECAT_E_FRAMESENDTIMEOUT, 0x8606u, "Process frame error: sending timeout is expired") \
  X(ECAT_E_SCHEDULERDESTROYED, 0x8607u, "Process frame error: scheduler is destroyed") \
  X(ECAT_E_FRAMECANCELED, 0x8608u, "Process frame error: canceled") \
  X(ECAT_E_FRAMETOOLONG, 0x8609u, "Process frame error: frame is too long") \
  X(ECAT_E_MBXWAITINGDATA, 0x8620u, "Mailbox request is waiting for outcoming data") \
  X(ECAT_E_MBXERRORDATA, 0x8621u, "Mailbox request answered with error data") \
  X(ECAT_E_MBXNOERRORDATA, 0x8622u, "Answer to mailbox request doesn't contain error data") \
  X(ECAT_E_MBXFINISHED, 0x8623u, "Mailbox request is already finished") \
  X(ECAT_E_MBXGENERAL, 0x8630u, "Mailbox general error") \
  X(ECAT_E_MBXSYNTAX, 0x8631u, "Syntax of Mailbox Header is wrong") \
  X(ECAT_E_MBXCHANNEL, 0x8633u, "Wrong channel number is used for Mailbox") \
  X(ECAT_E_MBXSERVICE, 0x8634u, "The service in the mailbox protocol is not supported") \
  X(ECAT_E_MBXPROTOCOLHEADER, 0x8635u, "The header of the mailbox protocol is wrong") \
  X(ECAT_E_MBXTOOSHORT, 0x8636u, "Length of received mailbox data is too short") \
  X(ECAT_E_MBXNORESOURCE, 0x8637u, "Mailbox protocol cannot be processed because of limited resources") \
  X(ECAT_E_MBXLENGTH, 0x8638u, "The length of data is inconsistent") \
  /* Module start. */ \
  X(ECAT_E_MODULEINIT, 0x8700u, "Master module initialization failed") \
  /* Remote connection and system calls. */ \
  X(ECAT_E_NOCONNECTION, 0x8801u, "Connection to remote side is not initialized or broken") \
  X(ECAT_E_PARSERESPONSE, 0x8802u, "Could not parse respond") \
  X(ECAT_E_RPCINIT, 0x8803u, "Could not initialize RPC channel") \
  X(ECAT_E_LIBRARYINIT, 0x8804u, "Could not initialize library") \
  X(ECAT_E_ENTRYEMPTY, 0x8805u, "Entry content is empty. No additional items could be retrieved") \
  X(ECAT_E_SYSCALL, 0x8806u, "System call failedy")

/* Named codes without a text row of their own: X(name, value). They read
 * "Internal Error" in 0x9000..0x9FFF and "Unknown" otherwise. */
#define ECAT_RESULT_CODES_NO_TEXT(X) \
  X(ECAT_E_FRAMESIZELIMIT, 0x8610u)    /* a command needs a larger frame than the limit */ \
  X(ECAT_E_NOTINITIALIZED, 0x9008u)    /* the master creator does not exist */ \
  X(ECAT_E_UNMATCHEDFRAME, 0x904Eu)    /* an answer that matches no frame waiting for one */ \
  X(ECAT_E_PREPAREDFRAME, 0x904Fu)     /* prepared frames: a factor above 62, or a frame without commands */ \
  X(ECAT_E_PREPAREDSHIFT, 0x9050u)     /* prepared frames: a frame with a cycle-time shift factor */ \
  X(ECAT_E_PREPAREDNOTFORCED, 0x9051u) /* prepared frames: a cycle-time factor without "ForcePreparedFrames" */ \
  X(ECAT_E_DATALOGGERSTOPPED, 0x9052u) /* the data logger does not run */ \
  X(ECAT_E_SLAVECMDTYPE, 0x9059u)      /* a slave got the answer of a command it cannot own */ \
  X(ECAT_E_NOSTATUSBIT, 0x905Au)       /* the slave's mailbox has no status-bit address */ \
  X(ECAT_E_NOSTATUSPOLLING, 0x905Bu)   /* the slave's mailbox is not polled by status bit */ \
  X(ECAT_E_CLEARINITCMDS, 0x905Cu)     /* a slave's init-command results cannot be cleared */ \
  X(ECAT_E_CLEARMBXINITCMDS, 0x905Du)  /* a slave's mailbox init-command results cannot be cleared */ \
  X(ECAT_E_RESTARTINITCMDS, 0x905Eu)   /* a slave's init-command results cannot be walked again */ \
  X(ECAT_E_INISOURCE, 0x905Fu)         /* a "scheme://" source without "/" after the host */ \
  /* Cyclic operation: */ \
  X(ECAT_E_UPDATENOLINK, 0x9065u)      /* an application-driven cycle found no link */ \
  X(ECAT_E_UPDATESEPARATENOLINK, 0x9066u) /* a separate input or output update found no link */ \
  X(ECAT_E_SNAPSHOTCANCELLED, 0x9067u) /* a stop or a cycle without link ended a snapshot */ \
  X(ECAT_E_FRAMEUNKNOWNCMD, 0x9068u)   /* an answer holds more datagrams than its frame had commands */ \
  X(ECAT_E_POSTINITREPEATED, 0x9069u)  /* a configuration is post-initialised a second time */ \
  X(ECAT_E_EHINIT, 0x906Cu)            /* the event handler cannot set up a master */ \
  X(ECAT_E_MODULEDATAEXISTS, 0x906Eu)  /* module number holds data already */ \
  X(ECAT_E_STORAGEINIT, 0x906Fu)       /* the object storage cannot set up its tables and hooks */ \
  X(ECAT_E_STORAGEMASTER, 0x9070u)     /* the object storage cannot set up a master */ \
  /* Register and EEPROM access. */ \
  X(ECAT_E_EEPROMCOMMAND, 0x8807u)     /* a slave's EEPROM reported a command error (0x0502 bit 13) */ \
  /* Mailbox init commands of a transition: */ \
  X(ECAT_E_MBXNOTRANSITION, 0x9060u)   /* the slave's transition cannot be read */ \
  X(ECAT_E_COEINITCMDTRANS, 0x9061u)   /* a CoE init command does not list the transition */ \
  X(ECAT_E_EOEINITCMDTRANS, 0x9062u)   /* an EoE init command does not list the transition */ \
  X(ECAT_E_AOEINITCMDTRANS, 0x9063u)   /* an AoE init command does not list the transition */ \
  X(ECAT_E_SOEINITCMDTRANS, 0x9064u)   /* an SoE init command does not list the transition */ \
  /* Distributed clocks: */ \
  X(ECAT_E_DCATTACHCMD, 0x900Eu)       /* the DC update command cannot join the cyclic frames */ \
  X(ECAT_E_DCNOREFDEVICE, 0x900Fu)     /* the reference clock is not on the bus */ \
  X(ECAT_E_DCREFNOTDETECTED, 0x9010u)  /* the reference clock cannot be found among the slaves to set */ \
  X(ECAT_E_DCSLAVENOTINIT, 0x9011u)    /* a DC slave's offset is not initialised */ \
  X(ECAT_E_DCNOTSYNC, 0x9012u)         /* the clocks are not synchronised */ \
  X(ECAT_E_DCEXTNOTSYNC, 0x9013u)      /* the external synchronisation is not established */ \
  X(ECAT_E_DCDELAYNOTMEASURED, 0x9014u) /* propagation delays are not measured */ \
  X(ECAT_E_DCREFRESET, 0x9015u)        /* the reference clock was reset: every DC slave anew */ \
  X(ECAT_E_DCREFLOST, 0x9016u)         /* the reference clock was reset: synchronisation lost */ \
  X(ECAT_E_DCPARSENOTSYNC, 0x9017u)    /* a DC answer while not synchronised */ \
  X(ECAT_E_DCDATASIZE, 0x9018u)        /* a DC answer shorter than 4 bytes */ \
  X(ECAT_E_DCDELAYCALC, 0x9019u)       /* propagation delays cannot be computed */ \
  X(ECAT_E_DCNODESCRIPTOR, 0x901Au)    /* the slave has no DC descriptor */ \
  /* EoE and the tunnel: */ \
  X(ECAT_E_EOETUNNELWRITE, 0x9009u)    /* a frame cannot be written to the tunnel's device */ \
  X(ECAT_E_EOEDEVUP, 0x900Au)          /* the tunnel's device cannot be brought up */ \
  X(ECAT_E_EOEDEVHWADDR, 0x900Bu)      /* the tunnel's device gives no MAC address */ \
  X(ECAT_E_EOENOUSERS, 0x900Cu)        /* the tunnel is taken down without users */ \
  X(ECAT_E_EOEDEVDOWN, 0x900Du)        /* the tunnel's device cannot be brought down */ \
  X(ECAT_E_EOEMACADDRESS, 0x9053u)     /* a received frame's source MAC is all zeroes */ \
  X(ECAT_E_EOEFRAGMENTSIZE, 0x9054u)   /* a received frame exceeds 1,536 bytes */ \
  X(ECAT_E_EOEDESTINATION, 0x9055u)    /* a later fragment without a frame it belongs to */ \
  X(ECAT_E_EOEFRAMENO, 0x9056u)        /* a later fragment of another frame number */ \
  X(ECAT_E_EOEFRAGMENTOFFSET, 0x9057u) /* a later fragment at another offset */ \
  X(ECAT_E_EOENOSLAVE, 0x906Bu)        /* a tunnel frame but no EoE slave */ \
  /* Identification. */ \
  X(ECAT_E_NOACTIVESLAVES, 0x9006u)    /* no slave is active: nothing to re-check */ \
  X(ECAT_E_SLAVEADDRMISMATCH, 0x9007u) /* an active slave's station address kept differing: set to Init */

/* The constants: uint32_t in C++, so that they compare, switch, print and
 * deduce like the codes the functions return; enum constants of the same
 * values in C, which has no other integer constant expressions. */
#ifdef __cplusplus
#define ECAT_RESULT_CONSTANT_(name, value, ...) constexpr uint32_t name = value;
ECAT_RESULT_CODES(ECAT_RESULT_CONSTANT_)
ECAT_RESULT_CODES_NO_TEXT(ECAT_RESULT_CONSTANT_)
#undef ECAT_RESULT_CONSTANT_
#else
#define ECAT_RESULT_ENUMERATOR_(name, value, text) name = value,
#define ECAT_RESULT_ENUMERATOR_NO_TEXT_(name, value) name = value,
enum {
  ECAT_RESULT_CODES(ECAT_RESULT_ENUMERATOR_)
  ECAT_RESULT_CODES_NO_TEXT(ECAT_RESULT_ENUMERATOR_NO_TEXT_)
};
#undef ECAT_RESULT_ENUMERATOR_NO_TEXT_
#undef ECAT_RESULT_ENUMERATOR_
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the text of code into text (at most size bytes; zero-filled when the
 * text is shorter, unterminated when it is not) and stores the text's full
 * length. Needs no started library. 0x8015 for a null text or length, 0x8002
 * for size 0. */
ECAT_API uint32_t EcatGetErrorMessage(uint32_t code, char* text, uint32_t size, uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif
