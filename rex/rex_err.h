// The error reply of the rex channel, the single way in which a remote call
// reports a host error: status 0xFF and the terminal's 4-byte error code,
// translated from the host's error number through errmap. Below both the
// channel and the call service; it depends on neither.
#pragma once

// Pairs (peer code, host errno), ended by (-1, -1).
struct ErrMapEntry {
    int peer;
    int host;
};
extern const ErrMapEntry errmap[];

// The peer code for a host error number; 91 when it is not listed.
int rex_map_errno(int hostErrno);

// Writes the 5-byte error reply for hostErrno at reply and stores 5 in
// *length.
void prepare_err_msg(unsigned char *reply, int *length, int hostErrno);
