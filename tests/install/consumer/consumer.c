/* A program built against an installed qvconnector alone: through its CMake package, through
 * pkg-config, from the .deb, and from the Windows release (scripts/test_install.sh,
 * scripts/check_windows_release.sh).
 *
 *   consumer ADDRESS
 *
 * Prints the version it was compiled against and the instrument's address and board id, one line
 * "qvconnector V ip A.B.C.D board N", and exits 0; exits 1 when the instrument cannot be reached
 * or read, 2 on bad usage. */
#include <stdio.h>

#include <qvconnector.h>

#if !defined(QVCONNECTOR_VERSION) || QVCONNECTOR_VERSION < QVCONNECTOR_MAKE_VERSION(0, 2, 0)
#error "qvconnector.h gives no version, or one older than 0.2.0"
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer ADDRESS\n");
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
            printf("qvconnector %s ip %u.%u.%u.%u board %u\n", QVCONNECTOR_VERSION_STRING,
                   (unsigned)(ip >> 24), (unsigned)((ip >> 16) & 255), (unsigned)((ip >> 8) & 255),
                   (unsigned)(ip & 255), (unsigned)boardId);
            status = 0;
        }
        qvconnector_closeConnection(instrument);
    }
    qvconnector_destroyInstance(instrument);
    return status;
}
