/* Results of the motion proxy server: one family of small numbers shared by
 * its synchronised memory, server, states, adapters and axis creation. A
 * number keeps one row; where two calls give it in different situations, the
 * row says both. */
#ifndef QEL_MOTION_GATEWAY_QEL_PS_RESULT_H
#define QEL_MOTION_GATEWAY_QEL_PS_RESULT_H

#define QEL_PS_OK 0u
#define QEL_PS_E_ARGUMENT 1u     /* a null or out-of-range argument */
#define QEL_PS_E_NO_MEMORY 2u
#define QEL_PS_E_CONTROL_TIMEOUT 3u /* QelProxyControlReceive: no control record in time */
#define QEL_PS_E_FB_SIZES 4u     /* a block list or image size a state cannot take */
#define QEL_PS_E_MEMORY 5u       /* a synchronised memory could not be created, attached or received;
                                  * QelProxyControlReceive: the receive failed otherwise */
#define QEL_PS_E_ATTACHED 7u     /* slot occupied, or the memory is attached elsewhere */
#define QEL_PS_E_NOT_ATTACHED 8u /* a memory not attached; QelProxyServerStart: socket create or bind failed */
#define QEL_PS_E_SOCKET 8u
#define QEL_PS_E_REGISTRY 9u     /* the server's own registry could not be created */
#define QEL_PS_E_THREAD 10u
#define QEL_PS_E_EVENT 11u
#define QEL_PS_E_GUARD 12u
#define QEL_PS_E_ID 14u
#define QEL_PS_E_TIMEOUT 15u     /* nothing new in time; a communication watchdog */
#define QEL_PS_E_DIRECTION 16u   /* Set on a receiving kind, Get on a sending kind */
#define QEL_PS_E_ADDRESS 16u     /* QelProxyServerStart: not "tcp://<host>:<port>" with a port of 1 to 65535 */
#define QEL_PS_E_SIZE 17u
#define QEL_PS_E_FB_CREATE 18u   /* a block's create function refused */
#define QEL_PS_E_WAIT 19u        /* a wait failed; the server: a thread could not be started */
#define QEL_PS_E_START 19u
#define QEL_PS_E_SEND 21u        /* a short send */
#define QEL_PS_E_SCHEDULING 22u
#define QEL_PS_E_PATCH 23u       /* malformed patch, bad capacity */
#define QEL_PS_E_PATCH_OP 24u    /* patch op above 2 */
#define QEL_PS_E_STOP_EVENT 34u  /* an event of the server or a state could not be created */

#endif
