/* A session manager for tests, speaking XSMP through libSM/libICE to one client.
 * It listens on local transports only, prints "SESSION_MANAGER=<ids>", then reads
 * commands from standard input and reports on standard output, one line each:
 *   save      SaveYourself(both, no shutdown)   -> "save done 1" (a checkpoint)
 *   shutdown  SaveYourself(both, shutdown)      -> "shutdown done 1"
 *   die       Die                               -> "closed" when the client goes
 * It also reports "registered" once the client has registered. */
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Sets the size of the connections table and of the per-round snapshot; a connection accepted
   while the table is full is not put in the table, so it is never polled. */
#define MAX_CONNECTIONS 8

/* The one registered client that commands go to. It is NULL before registration and after its
   connection closes, and a later registration replaces it. */
static SmsConn client;
/* An unordered table: a removal moves the last entry into the freed slot and shrinks
   connectionCount. */
static IceConn connections[MAX_CONNECTIONS];
static int connectionCount;
/* Set by command before each SaveYourself and read by saveYourselfDone, which uses it to pick
   "save" or "shutdown" and to decide whether to send SaveComplete. */
static int shutdownRequested;

static void say(const char *line)
{
    /* The flush makes each report reach a test reading through a pipe at once, since piped stdout
       is fully buffered. */
    printf("%s\n", line);
    fflush(stdout);
}

/* Only this machine's clients: the tcp transports are listened on but refused. */
static Bool localOnly(char *hostname)
{
    /* Serves as host-based authentication both in SmsInitialize and on every listener. Only
       network ids starting with "local/" are accepted, and a NULL hostname is refused. */
    return hostname && strncmp(hostname, "local/", 6) == 0;
}

static Status registerClient(SmsConn conn, SmPointer data, char *previousId)
{
    (void)data;
    /* A reconnecting client keeps its previous id; a new one gets a generated id. If none can be
       made, returning 0 refuses the registration. */
    char *id = previousId ? previousId : SmsGenerateClientID(conn);
    if (!id)
        return 0;
    SmsRegisterClientReply(conn, id);
    client = conn;
    /* The protocol asks for a first checkpoint of a new client at once. */
    if (!previousId)
        SmsSaveYourself(conn, SmSaveLocal, False, SmInteractStyleNone, False);
    /* The initial checkpoint's SaveYourselfDone arrives later and is reported as "save done" with
       a SaveComplete, because shutdownRequested starts at 0. */
    say("registered");
    return 1;
}

static void interactRequest(SmsConn conn, SmPointer data, int dialogType)
{
    (void)data;
    (void)dialogType;
    /* With a single client there is nobody to queue behind, so interaction is granted at once. */
    SmsInteract(conn);
}

static void interactDone(SmsConn conn, SmPointer data, Bool cancelShutdown)
{
    (void)conn;
    (void)data;
    (void)cancelShutdown;
}

/* Saves the client asks for itself are ignored; only commands from standard input start a save. */
static void saveYourselfRequest(SmsConn conn, SmPointer data, int saveType, Bool shutdown, int interactStyle,
                                Bool fast, Bool global)
{
    (void)conn;
    (void)data;
    (void)saveType;
    (void)shutdown;
    (void)interactStyle;
    (void)fast;
    (void)global;
}

static void saveYourselfPhase2Request(SmsConn conn, SmPointer data)
{
    (void)data;
    /* Phase 2 is granted at once because there are no other clients to finish phase 1 first. */
    SmsSaveYourselfPhase2(conn);
}

static void saveYourselfDone(SmsConn conn, SmPointer data, Bool success)
{
    (void)data;
    char line[64];
    /* For example, after "shutdown" with success true this gives "shutdown done 1", well within 64
       bytes. */
    snprintf(line, sizeof line, "%s done %d", shutdownRequested ? "shutdown" : "save", success ? 1 : 0);
    /* Only a checkpoint gets SaveComplete. After a shutdown save the client waits for Die (or a
       cancel), which the "die" command sends. */
    if (!shutdownRequested)
        SmsSaveComplete(conn);
    say(line);
}

static void closeConnection(SmsConn conn, SmPointer data, int count, char **reasons)
{
    (void)data;
    /* The reasons array belongs to this callback and is freed before anything else. */
    SmFreeReasons(count, reasons);
    /* The ICE connection is fetched before SmsCleanUp releases conn. With shutdown negotiation
       off, the close does not wait for the peer. */
    IceConn ice = SmsGetIceConnection(conn);
    SmsCleanUp(conn);
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
    for (int i = 0; i < connectionCount; ++i)
        if (connections[i] == ice)
            connections[i] = connections[--connectionCount];
    /* Clearing client makes later commands answer "no client" instead of using a closed
       connection. */
    if (conn == client)
        client = NULL;
    say("closed");
}

static void setProperties(SmsConn conn, SmPointer data, int count, SmProp **properties)
{
    (void)conn;
    (void)data;
    /* Properties are dropped, not stored; this is why getProperties always answers with an empty
       list. */
    for (int i = 0; i < count; ++i)
        SmFreeProperty(properties[i]);
    free(properties);
}

static void deleteProperties(SmsConn conn, SmPointer data, int count, char **names)
{
    (void)conn;
    (void)data;
    for (int i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

static void getProperties(SmsConn conn, SmPointer data)
{
    (void)data;
    /* Always reports zero properties. */
    SmsReturnProperties(conn, 0, NULL);
}

static Status newClient(SmsConn conn, SmPointer data, unsigned long *mask, SmsCallbacks *callbacks, char **failure)
{
    (void)conn;
    (void)data;
    (void)failure;
    /* Zeroing leaves every manager_data field NULL; none of the callbacks read it. */
    memset(callbacks, 0, sizeof *callbacks);
    callbacks->register_client.callback = registerClient;
    callbacks->interact_request.callback = interactRequest;
    callbacks->interact_done.callback = interactDone;
    callbacks->save_yourself_request.callback = saveYourselfRequest;
    callbacks->save_yourself_phase2_request.callback = saveYourselfPhase2Request;
    callbacks->save_yourself_done.callback = saveYourselfDone;
    callbacks->close_connection.callback = closeConnection;
    callbacks->set_properties.callback = setProperties;
    callbacks->delete_properties.callback = deleteProperties;
    callbacks->get_properties.callback = getProperties;
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask
            | SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask
            | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask
            | SmsGetPropertiesProcMask;
    /* Every new connection is accepted with the same callbacks; failure is never set. */
    return 1;
}

static void command(const char *line)
{
    /* Until a client has registered, every command, even an unknown one, is answered with "no
       client". */
    if (!client) {
        say("no client");
        return;
    }
    if (strcmp(line, "save") == 0) {
        shutdownRequested = 0;
        SmsSaveYourself(client, SmSaveBoth, False, SmInteractStyleNone, False);
    } else if (strcmp(line, "shutdown") == 0) {
        shutdownRequested = 1;
        SmsSaveYourself(client, SmSaveBoth, True, SmInteractStyleNone, False);
    } else if (strcmp(line, "die") == 0) {
        SmsDie(client);
    } else {
        say("unknown command");
        return;
    }
    /* Messages are flushed now because the loop otherwise only blocks in poll and would not send
       them. */
    IceFlush(SmsGetIceConnection(client));
}

/* A client that goes away is reported by IceProcessMessages; the default would exit. */
static void ignoreIOError(IceConn ice)
{
    (void)ice;
}

int main(void)
{
    /* Installed before any connection exists, so a client vanishing never takes the default
       handler. */
    IceSetIOErrorHandler(ignoreIOError);
    char error[256];
    if (!SmsInitialize("tamsel-tests", "1.0", newClient, NULL, localOnly, sizeof error, error)) {
        fprintf(stderr, "SmsInitialize: %s\n", error);
        return 1;
    }
    int listenCount = 0;
    IceListenObj *listeners = NULL;
    /* Listens on every transport, tcp included; localOnly then refuses the non-local ones. */
    if (!IceListenForConnections(&listenCount, &listeners, sizeof error, error)) {
        fprintf(stderr, "IceListenForConnections: %s\n", error);
        return 1;
    }
    char ids[4096] = "";
    for (int i = 0; i < listenCount; ++i) {
        IceSetHostBasedAuthProc(listeners[i], localOnly);
        char *id = IceGetListenConnectionString(listeners[i]);
        /* Only local ids are joined, comma-separated. The +2 keeps room for the comma and the NUL:
           with ids at 4000 characters, an id of 100 gives 4102, which is not below 4096, so that
           id is dropped. */
        if (id && strncmp(id, "local/", 6) == 0 && strlen(ids) + strlen(id) + 2 < sizeof ids) {
            if (ids[0])
                strcat(ids, ",");
            strcat(ids, id);
        }
        free(id);
    }
    if (!ids[0]) {
        fprintf(stderr, "no local transport\n");
        return 1;
    }
    /* This is the one line a test reads to point its client at the manager. */
    printf("SESSION_MANAGER=%s\n", ids);
    fflush(stdout);

    /* Holds any partial command line across reads: 255 characters plus a terminating NUL. */
    char buffer[256];
    size_t used = 0;
    for (;;) {
        /* Layout: index 0 is stdin, then up to 16 listeners, then one slot per connection. The
           later loops rely on these offsets. */
        struct pollfd fds[1 + 16 + MAX_CONNECTIONS];
        int n = 0;
        fds[n++] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
        for (int i = 0; i < listenCount && i < 16; ++i)
            fds[n++] = (struct pollfd){IceGetListenConnectionNumber(listeners[i]), POLLIN, 0};
        /* A snapshot taken because processing messages can remove entries from connections while
           the results are walked. */
        IceConn polled[MAX_CONNECTIONS];
        const int polledCount = connectionCount;
        for (int i = 0; i < connectionCount; ++i) {
            polled[i] = connections[i];
            fds[n++] = (struct pollfd){IceConnectionNumber(connections[i]), POLLIN, 0};
        }
        /* Waits with no timeout; any poll error, EINTR included, ends the program with status 1. */
        if (poll(fds, (nfds_t)n, -1) < 0)
            return 1;
        if (fds[0].revents) {
            /* Reads only what fits before the NUL slot; end of input or a read error exits with
               status 0. */
            const ssize_t got = read(STDIN_FILENO, buffer + used, sizeof buffer - used - 1);
            if (got <= 0)
                return 0;
            used += (size_t)got;
            buffer[used] = 0;
            char *end;
            /* Each complete line is run and the rest is shifted down with its NUL. For "save\nsh"
               (used 7), the newline is at 4, used becomes 2, and 3 bytes "sh\0" move to the front. */
            while ((end = strchr(buffer, '\n'))) {
                *end = 0;
                command(buffer);
                used -= (size_t)(end + 1 - buffer);
                memmove(buffer, end + 1, used + 1);
            }
        }
        for (int i = 0; i < listenCount && i < 16; ++i) {
            if (!fds[1 + i].revents)
                continue;
            IceAcceptStatus status;
            IceConn ice = IceAcceptConnection(listeners[i], &status);
            /* Stored only when the accept succeeded and the table has room. */
            if (ice && status == IceAcceptSuccess && connectionCount < MAX_CONNECTIONS)
                connections[connectionCount++] = ice;
        }
        /* Connection results start after the listener slots, at 1 + listened. */
        const int listened = listenCount < 16 ? listenCount : 16;
        for (int i = 0; i < polledCount; ++i) {
            if (!fds[1 + listened + i].revents)
                continue;
            IceConn ice = polled[i];
            const int before = connectionCount;
            /* An I/O error skips closeConnection, so the same removal, client reset and "closed"
               report are done here. */
            if (IceProcessMessages(ice, NULL, NULL) == IceProcessMessagesIOError) {
                IceSetShutdownNegotiation(ice, False);
                IceCloseConnection(ice);
                for (int j = 0; j < connectionCount; ++j)
                    if (connections[j] == ice)
                        connections[j] = connections[--connectionCount];
                if (client && SmsGetIceConnection(client) == ice)
                    client = NULL;
                say("closed");
            }
            /* A connection closed during this round may still be in the snapshot, so the round
               stops and poll is rebuilt from the current table. */
            if (connectionCount != before)
                break; /* the table changed; poll again */
        }
    }
}
