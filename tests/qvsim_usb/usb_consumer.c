/* A plain C program on the library: lists the USB instruments, reads the address of the one at
 * position 0, changes it to the address given, and reads it back.
 *
 *     usb_consumer A.B.C.D      prints "types T0 T1 ...", "before X" and "after Y" */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include "qvconnector.h"

static void print_ip(const char* label, uint32_t ip) {
    printf("%s %u.%u.%u.%u\n", label, (unsigned)(ip >> 24), (unsigned)(ip >> 16) & 0xFF,
           (unsigned)(ip >> 8) & 0xFF, (unsigned)ip & 0xFF);
}

int main(int argc, char** argv) {
    struct in_addr wanted;
    if (argc != 2 || inet_pton(AF_INET, argv[1], &wanted) != 1) {
        fprintf(stderr, "usage: usb_consumer A.B.C.D\n");
        return 2;
    }
    int32_t types[QVCONNECTOR_USB_SLOTS] = {0};
    if (!qvconnector_getQVDevices(types)) {
        fprintf(stderr, "the USB instruments could not be listed\n");
        return 1;
    }
    printf("types");
    for (int i = 0; i < QVCONNECTOR_USB_SLOTS && types[i] != 0; ++i) printf(" %d", (int)types[i]);
    printf("\n");

    ConnectorConfig config = {QVCONNECTOR_USB, types[0], 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    if (instance == NULL || !qvconnector_openConnection(instance, NULL)) {
        fprintf(stderr, "the instrument at position 0 could not be opened\n");
        return 1;
    }
    uint32_t ip = 0;
    int ok = qvconnector_ipReader(instance, &ip);
    if (ok) print_ip("before", ip);
    ok = ok && qvconnector_ipChanger(instance, ntohl(wanted.s_addr));
    ok = ok && qvconnector_ipReader(instance, &ip);
    if (ok) print_ip("after", ip);
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    return ok ? 0 : 1;
}
