/* A program built from the Windows release alone: the header, an import library and the DLL.
 * scripts/check_windows_release.sh builds it from the release zip and runs it under Wine.
 *
 *   release_consumer ADDRESS
 *
 * Prints the instrument's address and board id, one line "ip A.B.C.D board N", and exits 0;
 * exits 1 when the instrument cannot be reached or read, 2 on bad usage. */
#include <stdio.h>

#include <qvconnector.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: release_consumer ADDRESS\n");
        return 2;
    }
    ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instrument = qvconnector_createInstance(&config);
    if (instrument == NULL) return 1;
    int status = 1;
    if (qvconnector_openConnection(instrument, argv[1])) {
        uint32_t ip = 0;
        uint16_t boardId = 0;
        if (qvconnector_ipReader(instrument, &ip) &&
            qvconnector_boardIdReader(instrument, &boardId)) {
            printf("ip %u.%u.%u.%u board %u\n", (unsigned)(ip >> 24), (unsigned)((ip >> 16) & 255),
                   (unsigned)((ip >> 8) & 255), (unsigned)(ip & 255), (unsigned)boardId);
            status = 0;
        }
        qvconnector_closeConnection(instrument);
    }
    qvconnector_destroyInstance(instrument);
    return status;
}
