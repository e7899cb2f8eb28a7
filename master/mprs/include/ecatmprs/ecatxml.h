/*
 * ENI configuration reader: a thin layer over expat that turns the element
 * stream of an "EtherCATConfig" document into typed sections, fills one
 * descriptor record per section (ecatdesc.h) and calls the client's start and
 * end callbacks. Fed in chunks of any size; all state lives in the parser.
 */
#ifndef ECATMPRS_ECATXML_H
#define ECATMPRS_ECATXML_H

#include <stddef.h>
#include <stdint.h>

#include "ecatmprs/ecatdesc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatXmlParser EcatXmlParser;

/* Error kinds passed to the error callback. */
#define ECAT_XML_ERR_ALLOC 1            /* a copy failed; too many list items */
#define ECAT_XML_ERR_STRUCTURE 2        /* conflict, too many items, unclosed */
#define ECAT_XML_ERR_UNKNOWN_PARAM 3    /* unknown or repeated path */
#define ECAT_XML_ERR_MISSING_ATTRIBUTE 4
#define ECAT_XML_ERR_VALUE 5            /* does not convert / out of range */
#define ECAT_XML_ERR_NO_MEMORY 0x8001   /* growing a PDO list failed */

/* Reported by EcatXmlParserFree when sections are still open. */
#define ECAT_XML_UNCLOSED_TAGS "XML contains unclosed tags!"

typedef void (*EcatXmlStartCb)(void* user);
typedef void (*EcatXmlMasterEndCb)(void* user, DescMaster* desc);
typedef void (*EcatXmlSlaveEndCb)(void* user, DescSlave* desc);
typedef void (*EcatXmlProcessDataEndCb)(void* user, DescProcessData* desc);
typedef void (*EcatXmlSyncMgrEndCb)(void* user, DescSyncMgrSettings* desc, uint32_t sm);
typedef void (*EcatXmlRxTxPdoStartCb)(void* user, int isRx);
typedef void (*EcatXmlRxTxPdoEndCb)(void* user, int isRx, DescRxTxPdo* desc);
typedef void (*EcatXmlMailboxEndCb)(void* user, DescMailbox* desc);
typedef void (*EcatXmlCoEInitCmdEndCb)(void* user, DescCanInitCmd* desc);
typedef void (*EcatXmlEoEInitCmdEndCb)(void* user, DescEoEInitCmd* desc);
typedef void (*EcatXmlAoEInitCmdEndCb)(void* user, DescAoEInitCmd* desc);
typedef void (*EcatXmlSoEInitCmdEndCb)(void* user, DescSoEInitCmd* desc);
typedef void (*EcatXmlCyclicEndCb)(void* user, DescCyclic* desc);
typedef void (*EcatXmlFrameEndCb)(void* user, DescFrame* desc);
typedef void (*EcatXmlCyclicCmdEndCb)(void* user, DescCyclicCmd* desc);
typedef void (*EcatXmlInitCmdEndCb)(void* user, DescInitCmd* desc);
typedef void (*EcatXmlHotConnectEndCb)(void* user, DescHotConnect* desc);
typedef void (*EcatXmlProcessImageEndCb)(void* user, DescProcessImage* desc);
typedef void (*EcatXmlPlainEndCb)(void* user);
typedef void (*EcatXmlVariableEndCb)(void* user, DescVariable* desc);
typedef void (*EcatXmlCopyInfoEndCb)(void* user, DescCopyInfo* desc);
typedef void (*EcatXmlUserEndCb)(void* user, DescUser* desc);
typedef void (*EcatXmlUnknownStartCb)(void* user, const char* name, const char** attributes,
                                      long line, long column);
typedef void (*EcatXmlUnknownEndCb)(void* user, const char* name);
typedef void (*EcatXmlCrcCb)(void* user, const char* text);
typedef void (*EcatXmlErrorCb)(void* user, const char* name, const char* value, int kind,
                               long line, long column);
typedef void (*EcatXmlCharDataCb)(void* user, const char* text, int length);
/* Every start tag (isStart 1) and end tag (0) of the document as expat
 * reports it, before the section callbacks: the element's name, the byte
 * offset of the tag in the whole document (all chunks counted) and the tag's
 * length in bytes. An empty-element tag is reported twice with the same
 * position. Sections closed by EcatXmlParserFree are not reported. */
typedef void (*EcatXmlElementCb)(void* user, const char* name, int isStart, long long byteIndex,
                                 int byteCount);

/* Lifecycle. encoding may be null (taken from the document). */
EcatXmlParser* EcatXmlParserCreate(const char* encoding);
/* 1 when expat accepted the chunk, 0 on an XML error or a null parser. */
int EcatXmlParse(EcatXmlParser* parser, const char* text, int length, int final);
/* Closes every open section (after reporting them), then releases all. */
void EcatXmlParserFree(EcatXmlParser* parser);

int EcatXmlGetErrorCode(EcatXmlParser* parser);
const char* EcatXmlGetErrorString(int code);
long EcatXmlGetCurrentLineNumber(EcatXmlParser* parser);
long EcatXmlGetCurrentColumnNumber(EcatXmlParser* parser);

void EcatXmlSetErrorCodeInternal(EcatXmlParser* parser, uint32_t code);
void EcatXmlResetErrorCodeInternal(EcatXmlParser* parser);
void EcatXmlGetErrorCodeInternal(EcatXmlParser* parser, uint32_t* code, long* line, long* column);

void EcatXmlSetUserData(EcatXmlParser* parser, void* user);
void* EcatXmlGetUserData(EcatXmlParser* parser);
uint32_t EcatXmlParserGetLevel(EcatXmlParser* parser);

/* Callback registration: one start and one end callback each, both optional. */
void EcatXmlSetMasterHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlMasterEndCb end);
void EcatXmlSetSlaveHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlSlaveEndCb end);
void EcatXmlSetProcessDataHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                   EcatXmlProcessDataEndCb end);
void EcatXmlSetSyncMgrSettingsHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                       EcatXmlSyncMgrEndCb end);
void EcatXmlSetRxTxPdoHandlers(EcatXmlParser* p, EcatXmlRxTxPdoStartCb start,
                               EcatXmlRxTxPdoEndCb end);
void EcatXmlSetMailboxHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlMailboxEndCb end);
void EcatXmlSetCoEInitCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                  EcatXmlCoEInitCmdEndCb end);
void EcatXmlSetEoEInitCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                  EcatXmlEoEInitCmdEndCb end);
void EcatXmlSetAoEInitCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                  EcatXmlAoEInitCmdEndCb end);
void EcatXmlSetSoEInitCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                  EcatXmlSoEInitCmdEndCb end);
void EcatXmlSetCyclicHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlCyclicEndCb end);
void EcatXmlSetFrameHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlFrameEndCb end);
void EcatXmlSetCyclicCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                 EcatXmlCyclicCmdEndCb end);
void EcatXmlSetInitCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlInitCmdEndCb end);
void EcatXmlSetHotConnectHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                  EcatXmlHotConnectEndCb end);
void EcatXmlSetIdentifyCmdHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                   EcatXmlInitCmdEndCb end);
void EcatXmlSetProcessImageHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                    EcatXmlProcessImageEndCb end);
void EcatXmlSetInputsHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlPlainEndCb end);
void EcatXmlSetOutputsHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlPlainEndCb end);
void EcatXmlSetVariableHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                EcatXmlVariableEndCb end);
void EcatXmlSetMappingOutputsHandlers(EcatXmlParser* p, EcatXmlStartCb start,
                                      EcatXmlVariableEndCb end);
void EcatXmlSetCopyInfoHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlCopyInfoEndCb end);
void EcatXmlSetUserHandlers(EcatXmlParser* p, EcatXmlStartCb start, EcatXmlUserEndCb end);
void EcatXmlSetUnknownElementHandlers(EcatXmlParser* p, EcatXmlUnknownStartCb start,
                                      EcatXmlUnknownEndCb end);
void EcatXmlSetCRCHandler(EcatXmlParser* p, EcatXmlCrcCb handler);
void EcatXmlSetErrorHandler(EcatXmlParser* p, EcatXmlErrorCb handler);
void EcatXmlSetUnknownCharacterDataHandler(EcatXmlParser* p, EcatXmlCharDataCb handler);
void EcatXmlSetElementObserver(EcatXmlParser* p, EcatXmlElementCb handler);

/* Conversions: 1 on success, 0 on failure; the output is written only on
 * success. Leading and trailing tab, line feed, carriage return and space
 * are ignored by the numeric and hex conversions. */
int EcatXmlStrGetBase(const char* text);
int EcatCstoULL(const char* text, uint64_t* value);
int EcatCstoLL(const char* text, int64_t* value);
int EcatXmlStrToDword(const char* text, uint32_t* value);
int EcatXmlStrToSDword(const char* text, int32_t* value);
int EcatXmlStrToWord(const char* text, uint16_t* value);
int EcatXmlStrToSWord(const char* text, int16_t* value);
int EcatXmlStrToByte(const char* text, uint8_t* value);
/* "true" 1, "false" 0, else a byte. */
int EcatXmlStrToFlagByte(const char* text, uint8_t* value);
/* Pairs of hex digits, high nibble first; stops at capacity bytes. */
int EcatXmlStrToHexBin(const char* text, uint8_t* out, uint32_t capacity, uint32_t* length);
int EcatXmlStrToTransition(const char* text, uint32_t* value);
int EcatXmlStrToState(const char* text, uint32_t* value);
int EcatXmlStrToRequiries(const char* text, uint32_t* value);
int EcatXmlStrToProtocol(const char* text, uint32_t* value);
int EcatXmlStrToDataType(const char* text, uint32_t* value);

#ifdef __cplusplus
}
#endif

#endif
