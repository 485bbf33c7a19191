/* A stand-in for libqvconnector.so that the .NET tests load in its place, for what the real
 * library never does: each result carries nonzero upper bytes above its one-byte value (a
 * failure is 0x100, a success 0xFFFFFF01), and the instances it hands out count how often they
 * are destroyed. Opening succeeds for the address "127.0.0.1" and for a null address (a USB
 * instance) only; every other call fails after
 * storing a value where one is asked for, so a caller that read four bytes would see success
 * and that value. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define FAILURE 0x100u
#define SUCCESS 0xFFFFFF01u
#define MAX_INSTANCES 4096

typedef struct {
    int32_t kind, type, position;
} Config;

static int destroyCounts[MAX_INSTANCES];
static int created;
static int strayDestroys;

/* Instances are indexes into destroyCounts, plus one so that none is null. */
void* qvconnector_createInstance(const Config* config) {
    if (config == NULL || created == MAX_INSTANCES) return NULL;
    return (void*)(intptr_t)(++created);
}

void qvconnector_destroyInstance(void* instance) {
    intptr_t index = (intptr_t)instance;
    if (index < 1 || index > created) {
        ++strayDestroys;
        return;
    }
    ++destroyCounts[index - 1];
}

uint32_t qvconnector_openConnection(void* instance, const char* address) {
    (void)instance;
    return address == NULL || strcmp(address, "127.0.0.1") == 0 ? SUCCESS : FAILURE;
}

uint32_t qvconnector_closeConnection(void* instance) {
    (void)instance;
    return FAILURE;
}

#define READER(name, type)                       \
    uint32_t name(void* instance, type* value) { \
        (void)instance;                          \
        *value = (type)0x7777777777777777ull;    \
        return FAILURE;                          \
    }
READER(qvconnector_ipReader, uint32_t)
READER(qvconnector_maskReader, uint32_t)
READER(qvconnector_gatewayReader, uint32_t)
READER(qvconnector_MACAddrReader, uint64_t)
READER(qvconnector_boardIdReader, uint16_t)
READER(qvconnector_boardFwRev, uint16_t)
READER(qvconnector_compatibleModeIpReader, uint32_t)

#define CHANGER(name)                               \
    uint32_t name(void* instance, uint32_t value) { \
        (void)instance;                             \
        (void)value;                                \
        return FAILURE;                             \
    }
CHANGER(qvconnector_ipChanger)
CHANGER(qvconnector_maskChanger)
CHANGER(qvconnector_gatewayChanger)
CHANGER(qvconnector_compatibleModeIpChanger)

uint32_t qvconnector_accessRegister(void* instance, int32_t rw, int32_t page, int32_t address,
                                    uint16_t* value) {
    (void)instance, (void)rw, (void)page, (void)address;
    *value = 0x7777;
    return FAILURE;
}

uint32_t qvconnector_bootLoader(void* instance, int32_t writeFlag, int32_t page, int32_t address,
                                const uint8_t* data) {
    (void)instance, (void)writeFlag, (void)page, (void)address, (void)data;
    return FAILURE;
}

uint32_t qvconnector_getQVDevices(int32_t* slots) {
    for (int i = 0; i < 32; ++i) slots[i] = 7;
    return FAILURE;
}

/* What the tests ask: how often instance N was destroyed, and destroys of no instance. */
int fake_destroyCount(intptr_t instance) {
    return instance >= 1 && instance <= created ? destroyCounts[instance - 1] : -1;
}
int fake_createdCount(void) { return created; }
int fake_strayDestroys(void) { return strayDestroys; }
