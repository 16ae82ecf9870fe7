/*
 * The PID file's protocol: vorkelin start (unnamed and in place), the
 * daemon's registration and its heartbeat's check, and vorkelin stop, with
 * faults: kill -9 of any process at any step, numbers reused, an outside
 * rm or rewrite of the path, a mount over /tmp, a server that drops the
 * daemon's lock, a check or a write that fails.  Each step is one system call, named after the
 * function of src/ that makes it (or a few calls on a file no other process
 * can reach yet).  README.md says what the model leaves out.
 *
 * Two starts and two stops run at once, with the faults; once they are
 * done, a stop and then a start, which must leave one daemon.  With
 * READER, a local user who can only read the file takes read locks on any
 * byte of it at any step.  With BYSTANDER, /tmp is on a filesystem whose
 * lock holder F_GETLK does not vouch for (FUSE, NFS, CIFS), A runs in a
 * pid namespace of its own, so that the number in its file is, in the
 * stops' namespace, X's, and X holds open whatever file the path names.
 *
 * Only a holder of a file's daemon byte unlinks it: a stop, once the
 * daemon has let go of it, or a daemon that failed to register it.  No
 * reader can take that byte from a daemon, and a daemon never lets go of it
 * but by ending, or on a server that drops it (or in the instant of its
 * re-establishment), after which it takes it again at its next heartbeat
 * unless a reader holds it then.  So where the locks live on a server, a
 * free byte proves the daemon gone only once it stayed free, with the file
 * unchanged, across two of the daemon's heartbeats.  The stops' turn is only an order among stops: a turn that
 * readers alone hold is not waited for.  A file created in place is the
 * owner's alone (0600) until its daemon has locked it.
 *
 * TURN is the design as it was, which a reader can block: the turn was the
 * stops' exclusion, and a daemon wrote in place in a turn.
 *
 * Mutants (spin -DNAME, see check.sh) each take one guard away, and SPIN
 * must find a violation for each:
 *   NO_TURN               stops unlink without the daemon's byte (with TURN:
 *                         stops and the daemon writing in place take no turn)
 *   PUBLIC_CREATE         in place, the file is readable from its creation
 *   NO_WAIT               stop does not wait for the daemon it signalled to end
 *   NO_LINE_CHECK         stop takes a held file for being written only if
 *                         it is empty, not when its line is incomplete
 *   NOT_WHOLE             stop takes a held file for being written whenever
 *                         its line has no newline, even one that names the
 *                         holder already, as it once did
 *   EXACT_LINE            the heartbeat's check wants exactly "<pid>\n", not
 *                         the daemon's number as stop reads it, as it once did
 *   READERS_BLOCK_TURN    stop waits for a turn that readers alone hold
 *   POSIX_LOCK            stop takes the daemon's byte with a process's lock,
 *                         which shows its number, not an open file's
 *   OPEN_IS_PROOF         with BYSTANDER: where the holder is not vouched for,
 *                         stop takes a process that has the file open for its
 *                         daemon, not only one the kernel records as holding
 *                         the daemon's lock on it
 *   REPLACE               linkat replaces the entry; in place, open without
 *                         O_EXCL (and so with O_TRUNC, as creation goes)
 *   NO_HOLDER_TEST        stop signals without asking whose the lock is
 *   NO_PINNED_HOLDER_TEST stop does not ask again once the process is pinned
 *   NO_RECHECK            pidfile_remove unlinks without comparing the path
 *   NO_HEARTBEAT_CHECK    the daemon never checks its registration
 *   NO_LOCK_REASSERT      the check does not assert the lock on the server
 *   NO_CONTENT_CHECK      the check does not read the file's number
 *   NO_PATH_AFTER_FAILED_TEST  a lock test that fails (ESTALE for a file
 *                         another client removed) ends the heartbeat unproven
 *                         without a look at the path
 *   END_ON_ERROR          a check that fails ends the daemon, as it once did
 *   OLD_EMPTIED           a daemon that ends on a file emptied from outside
 *                         leaves it, as it once did
 *   CTIME_ONLY            on a local filesystem the check looks at the path
 *                         only once the file's change time moved (its
 *                         once-a-minute look is past 2 heartbeats), as it
 *                         once did
 *   OLD_FAILURE           in place, a daemon that could not finish unlinks
 *                         its file whether or not it holds its byte (with
 *                         TURN: the turn)
 *   OLD_STALE             stop takes a free byte of a file whose locks live
 *                         on a server for proof that its daemon is gone at
 *                         once, without watching it for two of the daemon's
 *                         heartbeats
 * And a window that remains, which SPIN must find too:
 *   KILL_FALLBACK         no pidfd: stop signals the number with kill(2)
 */

/* Faults in all, and of which kinds, a bit each. */
#ifndef FAULTS
#define FAULTS 1
#endif
#define KILL 1              /* kill -9 of any process */
#define RM 2                /* rm of the path from outside */
#define REWRITE 4           /* another number written into the file from outside */
#define DROP 8              /* a server drops the daemon's lock */
#define CHECK_ERROR 16      /* a call of the heartbeat's check fails */
#define WRITE_ERROR 32      /* fdatasync of the file written in place fails */
#define OWN_FORM 64         /* the daemon's own number written again from outside,
                             * in another form that stop reads as that number: no
                             * newline (blanks before it, text after it, the same) */
#define TRUNCATE 128       /* the file emptied from outside (: > path) */
#define MOUNT 256           /* the path names nothing, and the file is not touched:
                             * a mount over /tmp, /tmp unmounted (umount -l),
                             * renamed or replaced */
#ifndef FAULT_KINDS
#define FAULT_KINDS 511
#endif

/* How each start registers: 0 either way, 1 unnamed, 2 in place; R is
 * the start after the faults. */
#ifndef HOW_A
#define HOW_A 0
#endif
#ifndef HOW_B
#define HOW_B 0
#endif
#ifndef HOW_R
#define HOW_R 0
#endif

#define NINO 3              /* files: one for each daemon */
#define NPID 4              /* process numbers, reused lowest first */
#define OTHER_PID (NPID + 1)
/* The content is what stop's parser reads in it (one reading, the daemon's
 * check and stop's alike): any form of a number is that number. */
#define EMPTY 0             /* content: nothing, a number, or */
#define HALF (NPID + 2)     /* the start of one, while its writer, who holds the
                             * daemon's byte, is writing it: a beginning of the
                             * holder's own line that names no one yet */

/* Processes.  A start is its daemon too: before its fork, nothing of it
 * matters but that it may die. */
#define A 1                 /* starts */
#define B 2
#define S 3                 /* stops */
#define T 4
#define Q 5                 /* the stop after the faults */
#define R 6                 /* and the start after it */
#define X 7                 /* some process outside, numbered OTHER_PID (with
                             * BYSTANDER, also A's number in the stops' namespace) */
#define NSLOT 8
#define NAME(s) (s == A -> 'A' : (s == B -> 'B' : (s == S -> 'S' : (s == T -> 'T' : \
                (s == Q -> 'Q' : (s == R -> 'R' : (s == X -> 'X' : '-')))))))

/* An fcntl byte lock: the writer, and a bit for each reader.  A lock is
 * its process's, and goes when the process dies or closes any descriptor
 * of the file. */
typedef Lock {
    byte w;
    byte r
};
#define BIT(s) (1 << (s))
#define CAN_WRLOCK(L, s) ((L.w == 0 || L.w == (s)) && (L.r & ~BIT(s)) == 0)
/* F_GETLK for F_RDLCK (pidfile_holder): only a writer conflicts. */
#define RD_HOLDER(L, s) (L.w != (s) -> L.w : 0)
/* The number F_GETLK gives for that holder: a stop takes the daemon's byte
 * with an open file's lock (F_OFD_SETLK), which shows none (-1), so that
 * no stop can pass for the daemon of a file that names it. */
#define UNSEEN 255
#if defined(TURN) || defined(POSIX_LOCK)
#define HOLDER(L, s) pidof[RD_HOLDER(L, s)]
#else
#define IS_STOP(w) (w == S || w == T || w == Q)
#define HOLDER(L, s) (IS_STOP(RD_HOLDER(L, s)) -> UNSEEN : pidof[RD_HOLDER(L, s)])
#endif
/* A stop's own lock of the daemon's byte is an open file's, which the
 * kernel records as no process's. */
#if defined(TURN) || defined(POSIX_LOCK)
#define OFD_LOCKER(s) 0
#else
#define OFD_LOCKER(s) (s == S || s == T || s == Q)
#endif
/* F_GETLK for F_RDLCK by the lock's own holder (another_holds): only
 * another writer conflicts, so a reader's lock is no proof of a loss. */
#define WR_HOLDER(L, s) (L.w != 0 && L.w != (s))
/* F_GETLK for F_WRLCK: anyone else's lock conflicts. */
#define WR_CONFLICT(L, s) ((L.w != 0 && L.w != (s)) || (L.r & ~BIT(s)) != 0)

typedef Inode {
    byte content;
    Lock d;                 /* the daemon's byte, 2^30 */
    Lock t;                 /* the stops' turn, 2^30 + 1 */
    bit server;             /* made in place: its locks live on a server */
    bit private;            /* 0600: only its owner can open it */
    bit bare;               /* its number has no newline after it: a beginning
                             * of that number's line, which names it already */
    /* What the model knows and the processes do not: */
    byte daemon;            /* the daemon whose number it holds */
    byte writing;           /* the daemon whose write is under way */
    byte actor;             /* the stop acting on it */
    bit spoiled             /* a fault has touched it */
#ifdef CTIME_ONLY
    ;
    bit touched             /* its change time moved since its daemon looked */
#endif
};

/* A change of the file's change time: a link made or removed, a write. */
#ifdef CTIME_ONLY
#define TOUCH(i) ino[i].touched = 1
#else
#define TOUCH(i) skip
#endif

byte path;                  /* the file /tmp/vorkelin.pid names, 0: none */
Inode ino[NINO + 1];
byte inodes;                /* files made so far */
byte who[OTHER_PID + 1];    /* the process with this number */
byte pidof[NSLOT];
bit killed[NSLOT];          /* signalled (SIGKILL, SIGTERM): takes no more steps */
bit dead[NSLOT];
byte dino[NSLOT];           /* the file a daemon's descriptor is open on */
bit registered[NSLOT];      /* a daemon whose complete file got its name */
bit serving[NSLOT];         /* said "server start..." */
byte lost_beats[NSLOT];     /* heartbeats while no stop could reach it */
byte fresh_beats[NSLOT];    /* heartbeats since the faults ended, up to 2 */
byte looked[NSLOT];         /* rms when it last looked at the path */
byte faults;
byte rms;                   /* outside changes of the path so far: rms, mounts */
bit recovery;               /* the faults are over */
bit vetoed;                 /* Q left a file whose writer ended for a reader's lock */
byte emptied;               /* the emptied file a daemon ended itself on, 0: none */
#if defined(READER) || defined(BYSTANDER)
byte xopen;                 /* the files X holds open, a bit each */
#define X_OPEN(i) ((xopen & BIT(i)) != 0)
#endif
bit vetoed_alive;           /* Q refused for a reader's lock on the byte of a file
                             * whose daemon lives without its lock */
/* A stop's watch of a free byte (stale, where the locks live on a server):
 * the daemon it watches for, and the ends of its heartbeats since the watch
 * began, plus one (0: no watch), up to 3; the first may end a heartbeat
 * begun before the watch, so 3 see two whole ones; READ_REFUSED once a
 * reader's lock refused that daemon its lock during the watch, which a
 * watch that polls all along sees. */
byte watched[NSLOT];
byte wbeats[NSLOT];
#define WATCHED_BEATS 4
#define READ_REFUSED 5
#define RETAKEN 6           /* and once that daemon took its lock back: a
                             * writer, which a watch sees for as long as it
                             * holds it */

/* Each property is asserted through a variable of its name, which is what
 * SPIN prints when it fails; hidden, it is no part of the state. */
hidden byte at_most_one_registered_daemon;
hidden byte an_intact_daemon_stays_reachable;
hidden byte no_start_while_another_is_registered;
hidden byte stop_signals_only_the_files_daemon_never_itself;
hidden byte unlinks_only_the_file_it_checked;
hidden byte two_stops_never_act_on_one_file;
hidden byte stop_never_reads_a_file_being_written;
hidden byte a_daemon_ends_itself_only_when_unreachable;
hidden byte a_daemon_that_lost_its_file_ends_within_2_beats;
hidden byte the_stop_after_the_faults_ends_every_daemon;
hidden byte the_start_after_it_leaves_one_daemon;
hidden byte no_emptied_file_is_left_to_refuse_a_start;
hidden byte removes_no_live_daemons_file;
hidden byte n;

#define FAULT_OK (faults < FAULTS && !recovery)
#define MAY(kind) (FAULT_OK && ((FAULT_KINDS) & (kind)) != 0)
/* A stop that ran now would signal the daemon s. */
#define REACHABLE(s) (dino[s] != 0 && path == dino[s] && ino[path].content == pidof[s] && \
                      ino[path].d.w == (s))
/* Registered, alive, and untouched by faults. */
#define INTACT(s) (registered[s] && !killed[s] && !dead[s] && !ino[dino[s]].spoiled)
#define OTHERS_INTACT(s) ((s != A && INTACT(A)) || (s != B && INTACT(B)) || (s != R && INTACT(R)))

/* fork: the lowest free number, so that a dead process's number is the
 * next one given. */
inline new_pid(s) {
    n = 1;
    do
    :: n <= NPID && who[n] != 0 -> n++
    :: else -> break
    od;
    assert(n <= NPID);
    who[n] = s;
#ifdef BYSTANDER
    /* A forks in a pid namespace of its own: the number it has there, which
     * its file holds, is X's in the stops' namespace, and stays X's */
    if
    :: s == A -> who[n] = X
    :: else
    fi;
#endif
    pidof[s] = n;
    n = 0
}

inline new_inode(i) {
    inodes++;
    assert(inodes <= NINO);
    i = inodes
}

/* close(2) of any descriptor of file i: the process's locks on it go. */
inline drop_locks(i, s) {
    if
    :: ino[i].d.w == s -> ino[i].d.w = 0
    :: else
    fi;
    if
    :: ino[i].t.w == s -> ino[i].t.w = 0
    :: else
    fi;
    ino[i].d.r = ino[i].d.r & ~BIT(s);
    ino[i].t.r = ino[i].t.r & ~BIT(s)
}

/* The process ends, by exit or a signal: its descriptors close, and its
 * number is free. */
inline die(s) {
    n = 1;
    do
    :: n <= NINO ->
        drop_locks(n, s);
        if
        :: ino[n].actor == s -> ino[n].actor = 0
        :: else
        fi;
        if
        :: ino[n].writing == s -> ino[n].writing = 0
        :: else
        fi;
        n++
    :: else -> break
    od;
    n = 0;
    if
    :: who[pidof[s]] == s -> who[pidof[s]] = 0
    :: else
    fi;
    pidof[s] = 0;
    serving[s] = 0;
    lost_beats[s] = 0;
    fresh_beats[s] = 0;
    looked[s] = 0;
    watched[s] = 0;
    wbeats[s] = 0;
    dead[s] = 1
}

/* unlink(path), by a stop or a daemon whose descriptor is open on file
 * fd.  Only an outside rm since it last looked can make the path name
 * another file; that file's daemon then counts as touched by the fault. */
inline unlink_path(fd, s) {
    atomic {
        printf("%c: unlink(path): file %d\n", NAME(s), path);
        unlinks_only_the_file_it_checked = (path == 0 || path == fd || looked[s] != rms);
#ifdef ASK_STOPS_ONLY
        unlinks_only_the_file_it_checked = unlinks_only_the_file_it_checked || s == A || s == B || s == R;
#endif
        assert(unlinks_only_the_file_it_checked);
        /* a stop unlinks a file only once its daemon has ended or was
         * signalled, whatever a server or a reader did to its lock */
        removes_no_live_daemons_file = (s != S && s != T && s != Q) || ino[fd].daemon == 0 ||
            dead[ino[fd].daemon] || killed[ino[fd].daemon];
        assert(removes_no_live_daemons_file);
        if
        :: path != 0 && path != fd -> ino[path].spoiled = 1
        :: else
        fi;
        TOUCH(path);
        path = 0;
        looked[s] = 0
    }
}

/* The daemon ends itself, gone or lost, which must be true. */
inline end_itself(s) {
    a_daemon_ends_itself_only_when_unreachable = !REACHABLE(s);
    assert(a_daemon_ends_itself_only_when_unreachable)
}

/* "Daemon is running...", the end of a heartbeat.  One whose check could
 * not be made proves nothing either way, and is not counted. */
/* A heartbeat of daemon s, for each stop's watch of its byte. */
inline beat_watched(s, st) {
    if
    :: watched[st] == s && wbeats[st] > 0 && wbeats[st] < WATCHED_BEATS -> wbeats[st]++
    :: else
    fi
}

/* Daemon s took its lock back: a watch sees the writer. */
inline retook(s) {
    if
    :: watched[S] == s && wbeats[S] > 0 -> wbeats[S] = RETAKEN
    :: else
    fi;
    if
    :: watched[T] == s && wbeats[T] > 0 -> wbeats[T] = RETAKEN
    :: else
    fi;
    if
    :: watched[Q] == s && wbeats[Q] > 0 -> wbeats[Q] = RETAKEN
    :: else
    fi
}

/* Readers' locks alone refused daemon s its lock: a watch sees them. */
inline refused_by_readers(s) {
    if
    :: watched[S] == s && wbeats[S] > 0 && wbeats[S] != RETAKEN -> wbeats[S] = READ_REFUSED
    :: else
    fi;
    if
    :: watched[T] == s && wbeats[T] > 0 && wbeats[T] != RETAKEN -> wbeats[T] = READ_REFUSED
    :: else
    fi;
    if
    :: watched[Q] == s && wbeats[Q] > 0 && wbeats[Q] != RETAKEN -> wbeats[Q] = READ_REFUSED
    :: else
    fi
}

inline beat(s, proven) {
    beat_watched(s, S);
    beat_watched(s, T);
    beat_watched(s, Q);
    if
    :: REACHABLE(s) -> lost_beats[s] = 0
    :: !REACHABLE(s) && proven -> lost_beats[s]++
    :: else
    fi;
    printf("%c: Daemon is running...\n", NAME(s));
    a_daemon_that_lost_its_file_ends_within_2_beats = (lost_beats[s] <= 2);
    assert(a_daemon_that_lost_its_file_ends_within_2_beats);
    if
    :: recovery && fresh_beats[s] < 2 -> fresh_beats[s]++
    :: else
    fi
}

/* The lock asserted again: a stop could reach the daemon now, whatever
 * the server does with the lock before the heartbeat ends. */
inline reached(s) {
    if
    :: REACHABLE(s) -> lost_beats[s] = 0
    :: else
    fi
}

/* The test of the lock on its server fails: that proves nothing, and the
 * lock is neither asserted nor re-established on a server that refuses the
 * test (an NLM request that fails would orphan the server's copy).  The
 * path is still looked at: a file that another client removed fails every
 * test (ESTALE), and only the path proves it gone.  The heartbeat, proven
 * or not by the path, ends unproven; the next one tests the lock again. */
inline test_fails(s, fd, untested) {
    faults++;
    ino[fd].spoiled = 1;
    printf("%c: F_GETLK fails (EACCES)\n", NAME(s));
#ifdef END_ON_ERROR
    end_itself(s);
    printf("%c: taken as lost; exiting\n", NAME(s));
    goto done
#else
    untested = 1;
    goto names
#endif
}

/* A call of the check fails: that proves nothing, so the daemon says once
 * what it could not check and beats on.  Only where the failed call was the
 * assertion of its lock on a server (again: take_daemon_lock, unproven)
 * does it re-establish its registration, at the next heartbeat here (the
 * code does at once, which leaves a stop fewer moments between); a failed
 * look at a local file, or at the path, changes nothing of the
 * registration.  Meanwhile a stop may find its lock let go, which counts as
 * the fault's doing. */
inline check_fails(s, fd, unproven, again) {
    faults++;
    ino[fd].spoiled = 1;
    printf("%c: the check fails (EIO)\n", NAME(s));
#ifdef END_ON_ERROR
    end_itself(s);
    printf("%c: taken as lost; exiting\n", NAME(s));
    goto done
#else
    unproven = again;
    untested = 0;
    beat(s, 0);
    goto heartbeat
#endif
}

/* The file holds what the stop read: the number, or the first digits of
 * one, which the stop read as another. */
#define AS_READ(i, number) (ino[i].content == number || (ino[i].content == HALF && number == OTHER_PID))

proctype Stop(byte me) {
    byte fd, number, pinned, partial;
    bit signalled;
#ifdef NOT_WHOLE
    bit unwhole;            /* what it read had no newline */
#endif
again:
    {
        /* stop.cpp open_own_file: pidfile_open and pidfile_reopen (O_NOFOLLOW);
         * pidfile_owner passes, every file here being the user's own */
        atomic {
            if
            :: pidof[me] == 0 -> new_pid(me)
            :: else
            fi;
            if
            :: path == 0 -> printf("%c: open(path): ENOENT\n", NAME(me)); goto done
            :: else -> fd = path; printf("%c (pid %d): open(path): file %d\n", NAME(me), pidof[me], fd)
            fi
        }
#if !defined(TURN) || !defined(NO_TURN)
        /* pidfile_take_turn: F_SETLK of the turn byte, 100 tries 10 ms apart;
         * refused, F_GETLK tells a stop's write lock from readers' */
        if
        :: atomic { CAN_WRLOCK(ino[fd].t, me) -> ino[fd].t.w = me;
                    printf("%c: F_SETLK turn of file %d: taken\n", NAME(me), fd) }
#if defined(TURN) || defined(READERS_BLOCK_TURN)
        :: atomic { !CAN_WRLOCK(ino[fd].t, me) ->
#else
        :: atomic { !CAN_WRLOCK(ino[fd].t, me) && ino[fd].t.w != 0 ->
#endif
                    printf("%c: F_SETLK turn of file %d: gives up, locked by another process\n", NAME(me), fd);
                    goto let_go }
#if !defined(TURN) && !defined(READERS_BLOCK_TURN)
        :: atomic { !CAN_WRLOCK(ino[fd].t, me) && ino[fd].t.w == 0 ->
                    printf("%c: F_GETLK turn of file %d: read locks alone; goes on without it\n", NAME(me), fd) }
#endif
        fi;
#endif
        /* pidfile_names: fstat(fd), lstat(path) */
        atomic {
            looked[me] = rms;
            if
            :: path != fd -> printf("%c: lstat(path): not file %d\n", NAME(me), fd); goto let_go
            :: else
            fi;
            printf("%c: lstat(path): file %d still\n", NAME(me), fd);
#ifdef TURN
            two_stops_never_act_on_one_file = (ino[fd].actor == 0);
            assert(two_stops_never_act_on_one_file);
            ino[fd].actor = me
#endif
        }
        /* pidfile_read */
        atomic {
#ifdef TURN
            stop_never_reads_a_file_being_written = (ino[fd].writing == 0);
            assert(stop_never_reads_a_file_being_written);
            number = ino[fd].content;
            if
            :: number == HALF -> number = OTHER_PID   /* a number's first digits: another number */
            :: else
            fi;
            printf("%c: read file %d: pid %d\n", NAME(me), fd, number);
            if
            :: number == 0 -> goto nameless
            :: else
            fi
#else
            partial = ino[fd].writing;              /* what the model knows */
            number = ino[fd].content;
#ifdef NOT_WHOLE
            unwhole = ino[fd].bare;
#endif
            printf("%c: read file %d: %d\n", NAME(me), fd, number)
#endif
        }
#ifndef TURN
        /* being_written: pidfile_holder, and what was read could still
         * become the holder's line (empty, or a beginning of it that names no
         * one yet); never one that names the holder already */
        atomic {
            if
#ifdef NO_LINE_CHECK
            :: HOLDER(ino[fd].d, me) != 0 && HOLDER(ino[fd].d, me) != UNSEEN && number == EMPTY -> goto writing
#elif defined(NOT_WHOLE)
            :: HOLDER(ino[fd].d, me) != 0 && HOLDER(ino[fd].d, me) != UNSEEN &&
               (number == EMPTY || number == HALF || unwhole) -> goto writing
#else
            :: HOLDER(ino[fd].d, me) != 0 && HOLDER(ino[fd].d, me) != UNSEEN && (number == EMPTY || number == HALF) ->
               goto writing
#endif
            :: else -> printf("%c: F_GETLK, fstat: not being written\n", NAME(me))
            fi;
            /* what it read is a complete line, or its writer is gone */
            stop_never_reads_a_file_being_written = (partial == 0 || dead[partial] || ino[fd].spoiled);
            assert(stop_never_reads_a_file_being_written);
            partial = 0;
            if
            :: number == HALF -> number = OTHER_PID   /* a number's first digits: another number */
            :: else
            fi;
            if
            :: number == 0 -> goto nameless
            :: else
            fi
        }
#endif
#ifndef NO_HOLDER_TEST
        /* signal_daemon: pidfile_holder, F_GETLK of the daemon's byte */
        atomic {
            n = HOLDER(ino[fd].d, me);
            printf("%c: F_GETLK daemon byte of file %d: pid %d\n", NAME(me), fd, n);
            if
            :: n == 0 -> goto stale
            :: n != 0 && (n == UNSEEN || number == pidof[me] || n == pidof[me]) ->
               n = 0; printf("%c: names a process that cannot be checked\n", NAME(me)); goto let_go
#ifndef BYSTANDER
            /* the kernel's own account: a holder under another number is
             * another's */
            :: n != 0 && n != UNSEEN && number != pidof[me] && n != pidof[me] && n != number ->
               n = 0; printf("%c: held by a process it does not name\n", NAME(me)); goto let_go
#endif
            :: else -> n = 0
            fi
        }
#endif
#ifndef KILL_FALLBACK
        /* pidfd_open(pid): the process is pinned */
        atomic {
            pinned = who[number];
            printf("%c: pidfd_open(%d): %c\n", NAME(me), number, NAME(pinned));
            if
            :: pinned == 0 -> goto stale        /* ESRCH */
            :: else
            fi
        }
#endif
#if !defined(NO_HOLDER_TEST) && !defined(NO_PINNED_HOLDER_TEST)
#ifdef BYSTANDER
        /* signal_pinned, holds_the_lock: /proc/PID/fd and fdinfo, the
         * kernel's record of the pinned process's locks on the file (with
         * OPEN_IS_PROOF: a descriptor of it); not proven, pidfile_holder */
        atomic {
            if
#ifdef OPEN_IS_PROOF
            :: (pinned == X && X_OPEN(fd)) || (pinned != X && dino[pinned] == fd) ->
               printf("%c: /proc/%d/fd of %c: file %d open\n", NAME(me), number, NAME(pinned), fd)
#else
            :: ino[fd].d.w == pinned && !OFD_LOCKER(pinned) ->
               printf("%c: fdinfo of %c: its lock of file %d\n", NAME(me), NAME(pinned), fd)
#endif
            :: else ->
               printf("%c: fdinfo of %c: no lock of file %d\n", NAME(me), NAME(pinned), fd);
               if
               :: RD_HOLDER(ino[fd].d, me) == 0 -> goto stale
               :: else -> printf("%c: held by a process it does not name\n", NAME(me)); goto let_go
               fi
            fi
        }
#endif
        /* signal_pinned: pidfile_holder again */
        atomic {
            n = HOLDER(ino[fd].d, me);
            printf("%c: F_GETLK daemon byte of file %d: pid %d\n", NAME(me), fd, n);
            if
            :: n == 0 -> goto stale
#ifndef BYSTANDER
            :: n != 0 && n != number ->
               n = 0; printf("%c: names a process that cannot be checked\n", NAME(me)); goto let_go
#endif
            :: else -> n = 0
            fi
        }
#endif
        /* terminate: pidfd_send_signal(SIGTERM), then SIGCONT; without
         * pidfds, kill(2) of the number, whoever has it now */
        atomic {
#ifdef KILL_FALLBACK
            pinned = who[number];
#endif
            if
            :: pinned == 0 || dead[pinned] -> goto stale       /* ESRCH */
            :: else
            fi;
            stop_signals_only_the_files_daemon_never_itself = (pinned == ino[fd].daemon && pinned != me &&
                (ino[fd].d.w == pinned || ino[fd].spoiled));
            assert(stop_signals_only_the_files_daemon_never_itself);
            printf("%c: SIGTERM to %c (pid %d)\n", NAME(me), NAME(pinned), number);
            killed[pinned] = 1;
#ifdef TURN
            pinned = 0;
            goto remove
#endif
        }
#ifndef TURN
        /* signal_pinned: poll of the pidfd, until the daemon has ended (within
         * its 2 s, which are not timed here) */
        atomic {
#ifndef NO_WAIT
            ino[fd].d.w != pinned ->
#endif
            printf("%c: poll(pidfd): ended\n", NAME(me));
            pinned = 0;
            signalled = 1;
            goto remove
        }
#endif
nameless:
#ifdef TURN
        /* being_written: pidfile_holder, fstat: held and empty */
        atomic {
            if
            :: RD_HOLDER(ino[fd].d, me) != 0 && ino[fd].content == EMPTY -> goto writing
            :: else -> printf("%c: F_GETLK, fstat: not being written\n", NAME(me))
            fi
        }
#endif
        /* clear_nameless: pidfile_holder */
        atomic {
            if
            :: RD_HOLDER(ino[fd].d, me) != 0 ->
               printf("%c: F_GETLK: held; cannot be checked\n", NAME(me)); goto let_go
            :: else -> printf("%c: F_GETLK: nobody holds it; names no process\n", NAME(me)); goto remove
            fi
        }
writing:
        if
        :: /* close(fd), and with it the turn; nanosleep; again, 100 times */
           atomic {
               printf("%c: file %d is being written: close, wait, again\n", NAME(me), fd);
               drop_locks(fd, me);
               ino[fd].actor = 0;
               fd = 0;
               number = 0;
               partial = 0;
#ifdef NOT_WHOLE
               unwhole = 0;
#endif
               goto again
           }
        :: atomic {     /* the 100th time */
               printf("%c: still being written; not stopping\n", NAME(me));
               drop_locks(fd, me);
               ino[fd].actor = 0;
               goto done
           }
        fi;
stale:
#if !defined(TURN) && !defined(OLD_STALE)
        /* watch_free_byte, where the locks live on a server: the byte must
         * stay free, the file unchanged, for longer than a live daemon takes
         * to take its lock back: two whole heartbeats of it (2.5 s, with a
         * check under a quarter of a second; a daemon that has ended beats
         * no more) */
        if
        :: atomic { !ino[fd].server -> goto remove }    /* this kernel keeps its locks */
        :: atomic { ino[fd].server && ino[fd].d.w != 0 ->
                    printf("%c: F_GETLK F_WRLCK daemon byte of file %d: a writer; again\n", NAME(me), fd);
                    drop_locks(fd, me); fd = 0; number = 0; goto again }
        :: atomic { ino[fd].server && ino[fd].d.w == 0 ->
                    watched[me] = ino[fd].daemon;
                    wbeats[me] = 1;
                    printf("%c: F_GETLK F_WRLCK daemon byte of file %d: free; watches it\n", NAME(me), fd) }
        fi;
        if
        :: atomic { (ino[fd].d.w != 0 && ino[fd].d.w != me) || wbeats[me] == RETAKEN ->
                    printf("%c: F_GETLK F_WRLCK: a writer; again\n", NAME(me));
                    watched[me] = 0; wbeats[me] = 0;
                    drop_locks(fd, me); fd = 0; number = 0; goto again }
        :: atomic { path != fd || !AS_READ(fd, number) ->
                    printf("%c: the file changed; again\n", NAME(me));
                    watched[me] = 0; wbeats[me] = 0;
                    drop_locks(fd, me); fd = 0; number = 0; goto again }
        :: atomic { ino[fd].d.w == 0 && wbeats[me] != RETAKEN &&
                    ((ino[fd].d.r & ~BIT(me)) != 0 || wbeats[me] == READ_REFUSED) ->
                    printf("%c: read-locked by another process while its daemon may run; not stopping\n", NAME(me));
                    vetoed = (me == Q);
                    vetoed_alive = (me == Q && ino[fd].daemon != 0 && !dead[ino[fd].daemon] &&
                                    !killed[ino[fd].daemon]);
                    watched[me] = 0; wbeats[me] = 0;
                    goto let_go }
        :: atomic { ino[fd].d.w == 0 && (ino[fd].d.r & ~BIT(me)) == 0 && wbeats[me] < READ_REFUSED &&
                    path == fd && AS_READ(fd, number) &&
                    (wbeats[me] == WATCHED_BEATS || watched[me] == 0 || dead[watched[me]] || killed[watched[me]]) ->
                    printf("%c: free across two heartbeats: stale\n", NAME(me));
                    watched[me] = 0; wbeats[me] = 0;
                    goto remove }
        fi;
#endif
remove:
#if !defined(TURN) && !defined(NO_TURN)
        /* remove_and_report, pidfile_take: F_OFD_SETLK of the daemon's
         * byte, 100 tries 10 ms apart; refused, F_GETLK tells a writer (a
         * daemon, a stop: start over, 100 times, unless the stop signalled
         * the daemon: the file stays) from readers (the file stays) */
        if
        :: atomic { CAN_WRLOCK(ino[fd].d, me) -> ino[fd].d.w = me;
                    printf("%c: F_OFD_SETLK daemon byte of file %d: taken\n", NAME(me), fd) }
        :: atomic { !CAN_WRLOCK(ino[fd].d, me) && ino[fd].d.w != 0 && !signalled ->
                    printf("%c: F_OFD_SETLK daemon byte of file %d: held; again\n", NAME(me), fd);
                    drop_locks(fd, me);
                    fd = 0;
                    number = 0;
                    goto again }
        :: atomic { !CAN_WRLOCK(ino[fd].d, me) && ino[fd].d.w != 0 && signalled ->
                    printf("%c: F_OFD_SETLK daemon byte of file %d: held; the file stays\n", NAME(me), fd);
                    goto let_go }
        :: atomic { !CAN_WRLOCK(ino[fd].d, me) && ino[fd].d.w == 0 ->
                    printf("%c: F_OFD_SETLK daemon byte of file %d: read locks alone; the file stays\n", NAME(me), fd);
                    vetoed = (me == Q);
                    vetoed_alive = (me == Q && ino[fd].daemon != 0 && !dead[ino[fd].daemon] &&
                                    !killed[ino[fd].daemon]);
                    goto let_go }
        fi;
        /* remove_and_report, under the lock: the file read again, which must
         * hold what the verdict was of (a daemon that wrote its line since,
         * and lives without its lock, starts the stop over) */
        atomic {
            if
            :: !signalled && !AS_READ(fd, number) ->
               printf("%c: file %d changed since it was read; again\n", NAME(me), fd);
               drop_locks(fd, me);
               fd = 0;
               number = 0;
               goto again
            :: else
            fi
        }
#endif
#ifndef NO_RECHECK
        /* remove_and_report: pidfile_remove, fstat(fd), lstat(path) */
        atomic {
            looked[me] = rms;
            if
            :: path != fd -> printf("%c: lstat(path): not file %d\n", NAME(me), fd); goto let_go
            :: else -> printf("%c: lstat(path): file %d still\n", NAME(me), fd)
            fi;
#ifndef TURN
            two_stops_never_act_on_one_file = (ino[fd].actor == 0);
            assert(two_stops_never_act_on_one_file);
            ino[fd].actor = me
#endif
        }
#endif
        unlink_path(fd, me);
let_go:
        /* let_go, or the close in remove_and_report: the turn goes */
        atomic {
            drop_locks(fd, me);
            ino[fd].actor = 0;
            goto done
        }
done:
        atomic {
            die(me);
            fd = 0;
            number = 0;
            pinned = 0;
            partial = 0;
#ifdef NOT_WHOLE
            unwhole = 0;
#endif
            signalled = 0
        }
    } unless {
        atomic {
            killed[me] ->
            die(me);
            fd = 0;
            number = 0;
            pinned = 0;
            partial = 0;
#ifdef NOT_WHOLE
            unwhole = 0;
#endif
            signalled = 0
        }
    }
}

/* create_in_place's failure: an unlink only while it holds its byte (with
 * TURN: the turn). */
#if defined(TURN) && !defined(OLD_FAILURE)
#define HOLDS turn
#elif defined(TURN) || !defined(OLD_FAILURE)
#define HOLDS mine
#else
#define HOLDS 1
#endif
#define FAIL if :: HOLDS -> goto remove :: else -> goto closed fi

proctype Start(byte me; byte how) {
    byte fd;
    bit mine, turn, unproven, untested, on_server;
    {
        /* vorkelin.cpp: pidfile_exists, access(path) */
        atomic {
            if
            :: path != 0 -> printf("%c: access(path): the server is exited, so safe exit\n", NAME(me)); goto done
            :: else -> printf("%c: access(path): ENOENT; try to start server\n", NAME(me))
            fi
        }
        if
        :: /* daemonize's forks; pidfile_create, create_unnamed: open(O_TMPFILE),
            * F_SETLK of the daemon's byte, write, fdatasync, fstat: a file no
            * other process can reach yet */
           atomic {
               how != 2 ->
               new_pid(me);
               new_inode(fd);
               dino[me] = fd;
               ino[fd].d.w = me;
               ino[fd].content = pidof[me];
               ino[fd].daemon = me;
               printf("%c (pid %d): open(O_TMPFILE): file %d, locked and written\n", NAME(me), pidof[me], fd)
           }
           /* link_into_place: linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH); and
            * serve: "server start..." */
           atomic {
               if
               :: path == 0
               :: else ->
#ifdef REPLACE
                   skip
#else
                   printf("%c: linkat(path): EEXIST\n", NAME(me));
                   goto closed
#endif
               fi;
               printf("%c: linkat(path): file %d\n", NAME(me), fd);
               path = fd;
               registered[me] = 1;
               goto serve
           }
        :: /* create_in_place: open(path, O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW, 0600) */
           atomic {
               how != 1 ->
               new_pid(me);
               if
               :: path == 0 ->
                   new_inode(fd);
                   path = fd;
#if !defined(TURN) && !defined(PUBLIC_CREATE)
                   ino[fd].private = 1;
#endif
                   ino[fd].server = 1
               :: else ->
#ifdef REPLACE
                   fd = path;
                   ino[fd].content = EMPTY;
                   ino[fd].bare = 0
#else
                   printf("%c (pid %d): open(path, O_CREAT|O_EXCL): EEXIST\n", NAME(me), pidof[me]);
                   goto closed
#endif
               fi;
#ifndef NO_LOCK_REASSERT
               on_server = 1;
#endif
               dino[me] = fd;
               printf("%c (pid %d): open(path, O_CREAT|O_EXCL): file %d\n", NAME(me), pidof[me], fd)
           }
        fi;
        /* lock_byte (in place: lock_byte_waiting) of the daemon's byte */
        if
        :: atomic { CAN_WRLOCK(ino[fd].d, me) -> ino[fd].d.w = me; mine = 1;
                    printf("%c: F_SETLK daemon byte of file %d: mine\n", NAME(me), fd) }
        :: atomic { !CAN_WRLOCK(ino[fd].d, me) -> printf("%c: F_SETLK daemon byte of file %d: EAGAIN\n", NAME(me), fd);
                    FAIL }
        fi;
#ifndef TURN
        /* fchmod(0644): readable by all, once its byte is locked */
        atomic {
            ino[fd].private = 0;
            printf("%c: fchmod(0644) of file %d\n", NAME(me), fd)
        }
#endif
#if defined(TURN) && !defined(NO_TURN)
        /* lock_byte_waiting: F_SETLK of the turn byte, 100 tries 10 ms apart */
        if
        :: atomic { CAN_WRLOCK(ino[fd].t, me) -> ino[fd].t.w = me; turn = 1;
                    printf("%c: F_SETLK turn of file %d: taken\n", NAME(me), fd) }
        :: atomic { !CAN_WRLOCK(ino[fd].t, me) ->
                    printf("%c: F_SETLK turn of file %d: gives up after 100 tries\n", NAME(me), fd);
                    FAIL }
        fi;
#endif
        /* write_all: under way */
        atomic {
            ino[fd].content = HALF;
            ino[fd].writing = me
        }
        /* write_all done; fdatasync */
        if
        :: atomic {
               ino[fd].content = pidof[me];
               ino[fd].writing = 0;
               ino[fd].daemon = me;
               printf("%c: write, fdatasync: file %d holds %d\n", NAME(me), fd, pidof[me])
           }
        :: atomic { MAY(WRITE_ERROR) -> faults++; ino[fd].writing = 0; printf("%c: fdatasync: EIO\n", NAME(me)); FAIL }
        fi;
        /* names: fstat(fd), lstat(path) */
        atomic {
            looked[me] = rms;
            if
            :: path != fd -> printf("%c: lstat(path): not file %d\n", NAME(me), fd); FAIL
            :: else -> printf("%c: lstat(path): file %d still\n", NAME(me), fd)
            fi;
            registered[me] = 1
        }
#ifdef TURN
        /* byte_lock(F_UNLCK) of the turn; serve: "server start..." */
        atomic {
            if
            :: ino[fd].t.w == me -> ino[fd].t.w = 0
            :: else
            fi;
            turn = 0;
            goto serve
        }
#else
        /* serve: "server start..." */
        goto serve;
#endif
remove:
#ifndef NO_RECHECK
        /* pidfile_remove: fstat(fd), lstat(path) */
        atomic {
            looked[me] = rms;
            if
            :: path != fd -> printf("%c: lstat(path): not file %d\n", NAME(me), fd); goto closed
            :: else -> printf("%c: lstat(path): file %d still\n", NAME(me), fd)
            fi
        }
#endif
        unlink_path(fd, me);
closed:
        /* the descriptor closes, and its locks go: "create file error" */
        atomic {
            printf("%c: create file error\n", NAME(me));
            goto done
        }
serve:
        atomic {
            no_start_while_another_is_registered = (ino[fd].spoiled || !OTHERS_INTACT(me));
            assert(no_start_while_another_is_registered);
            printf("%c: server start...\n", NAME(me));
            serving[me] = 1;
            /* its link or its write came after the fstat it keeps */
            TOUCH(fd);
            goto heartbeat
        }
heartbeat:
        /* nanosleep, then check_registration: pidfile_standing */
        if
#ifdef NO_HEARTBEAT_CHECK
        :: atomic { beat(me, 1); goto heartbeat }
#else
        /* where the lock lives on a server, F_GETLK of the daemon's byte
         * first (server_lock_standing): another's lock is proof; a test that
         * fails asserts nothing */
        :: atomic { !unproven && on_server && WR_HOLDER(ino[fd].d, me) ->
                    printf("%c: F_GETLK daemon byte: another's\n", NAME(me));
                    end_itself(me); printf("%c: lost; exiting\n", NAME(me)); goto done }
        :: atomic { !unproven && on_server && !WR_HOLDER(ino[fd].d, me) ->
                    printf("%c: F_GETLK daemon byte: free\n", NAME(me)) }
           /* then F_SETLK of it (take_daemon_lock) */
           if
           :: atomic { CAN_WRLOCK(ino[fd].d, me) -> ino[fd].d.w = me; retook(me); reached(me); goto names }
           :: atomic { !CAN_WRLOCK(ino[fd].d, me) -> printf("%c: F_SETLK daemon byte: EAGAIN\n", NAME(me)) }
              /* F_GETLK: another's lock is proof */
              atomic {
                  if
                  :: WR_HOLDER(ino[fd].d, me) -> end_itself(me); printf("%c: lost; exiting\n", NAME(me)); goto done
                  :: else -> refused_by_readers(me); unproven = 1; beat(me, 0); goto heartbeat
                  fi
              }
           :: atomic { MAY(CHECK_ERROR) -> check_fails(me, fd, unproven, 1) }
           fi
        :: atomic { !unproven && on_server && MAY(CHECK_ERROR) -> test_fails(me, fd, untested) }
        /* a file that another client removed (the path names another or
         * none) fails every test of its lock on the server: ESTALE, no
         * fault but its removal's consequence, and for ever */
        :: atomic { !unproven && on_server && path != fd ->
                    printf("%c: F_GETLK fails (ESTALE)\n", NAME(me));
#ifdef NO_PATH_AFTER_FAILED_TEST
                    beat(me, 1); goto heartbeat
#else
                    untested = 1; goto names
#endif
                  }
        /* on a local filesystem, lstat(path): what it names, and while
         * that is the file, the file's stat (local_standing) */
#ifdef CTIME_ONLY
        /* fstat(fd) alone: the path and the content only after a change */
        :: atomic { !unproven && !on_server && !ino[fd].touched -> beat(me, 1); goto heartbeat }
        :: atomic { !unproven && !on_server && ino[fd].touched && path != fd -> end_itself(me);
                    printf("%c: gone; exiting\n", NAME(me)); goto done }
        :: atomic { !unproven && !on_server && ino[fd].touched && path == fd -> ino[fd].touched = 0; goto content }
#else
        :: atomic { !unproven && !on_server && path != fd -> end_itself(me);
                    printf("%c: gone; exiting\n", NAME(me)); goto done }
        :: atomic { !unproven && !on_server && path == fd -> goto content }
#endif
        :: atomic { !unproven && !on_server && MAY(CHECK_ERROR) -> check_fails(me, fd, unproven, 0) }
        /* unproven: re-establish, open(path) and fstat: the same file again */
        :: atomic { unproven && path != fd -> end_itself(me); printf("%c: gone; exiting\n", NAME(me)); goto done }
        :: atomic { unproven && path == fd -> goto reread }
#endif
        fi;
names:
        /* fstat(fd), lstat(path): the path names the file */
        if
        :: atomic { path != fd -> end_itself(me); printf("%c: gone; exiting\n", NAME(me)); goto done }
        :: atomic { path == fd -> goto content }
        :: atomic { MAY(CHECK_ERROR) -> check_fails(me, fd, unproven, 0) }
        fi;
content:
        /* pread: the file holds "<pid>\n"; "Daemon is running..." */
        if
#ifdef NO_CONTENT_CHECK
        :: atomic { beat(me, 1 - untested); untested = 0; goto heartbeat }
#else
#ifdef EXACT_LINE
        :: atomic { (ino[fd].content != pidof[me] || ino[fd].bare) -> end_itself(me);
                    printf("%c: no longer holds exactly its line; exiting\n", NAME(me)); goto done }
        :: atomic { ino[fd].content == pidof[me] && !ino[fd].bare -> beat(me, 1 - untested); untested = 0;
                    goto heartbeat }
#else
        /* pidfile_parse: its number, in any form stop reads as that */
        :: atomic { ino[fd].content != pidof[me] && ino[fd].content != EMPTY -> end_itself(me);
                    printf("%c: no longer holds its number; exiting\n", NAME(me)); goto done }
        /* emptied: only a beginning of its line, for five heartbeats in the
         * code (a writer of the same line may be slow), which the model
         * does not count; where this heartbeat proved its lock held, the
         * daemon removes the file as it ends */
        :: atomic { ino[fd].content == EMPTY && untested -> end_itself(me);
                    printf("%c: left unfinished, the lock unproven; exiting\n", NAME(me)); goto done }
        :: atomic { ino[fd].content == EMPTY && !untested ->
                    /* the lock it unlinks under is not a serving daemon's
                     * for a server to drop (see Faults) */
                    serving[me] = 0; printf("%c: left unfinished\n", NAME(me));
#ifdef OLD_EMPTIED
                    end_itself(me); emptied = fd; goto done
#else
                    goto unfinished
#endif
                  }
        :: atomic { ino[fd].content == pidof[me] -> beat(me, 1 - untested); untested = 0; goto heartbeat }
#endif
        :: atomic { MAY(CHECK_ERROR) -> check_fails(me, fd, unproven, 0) }
#endif
        fi;
unfinished:
        /* pidfile_remove: lstat(path) */
        atomic {
            looked[me] = rms;
            if
            :: path != fd -> end_itself(me); emptied = fd;
               printf("%c: lstat(path): not file %d; exiting\n", NAME(me), fd); goto done
            :: else -> printf("%c: lstat(path): file %d still\n", NAME(me), fd)
            fi
        }
        unlink_path(fd, me);
        atomic { end_itself(me); emptied = fd; printf("%c: removed; exiting\n", NAME(me)); goto done }
reread:
        /* pread through the new descriptor: its own number */
        atomic {
            if
            :: ino[fd].content != pidof[me] -> end_itself(me);
               printf("%c: no longer holds its number; exiting\n", NAME(me)); goto done
            :: else
            fi
        }
        /* close of the old descriptor, which lets go of the lock */
        atomic {
            drop_locks(fd, me);
            printf("%c: re-establishes: the lock let go\n", NAME(me))
        }
        /* F_SETLK of the daemon's byte through the new one */
        if
        :: atomic { CAN_WRLOCK(ino[fd].d, me) -> ino[fd].d.w = me; unproven = 0; retook(me);
                    printf("%c: F_SETLK daemon byte: held again\n", NAME(me)); beat(me, 1); goto heartbeat }
        :: atomic { !CAN_WRLOCK(ino[fd].d, me) -> skip }
           atomic {
               if
               :: WR_HOLDER(ino[fd].d, me) -> end_itself(me); printf("%c: lost; exiting\n", NAME(me)); goto done
               :: else -> refused_by_readers(me); beat(me, 0); goto heartbeat
               fi
           }
        fi;
done:
        atomic {
            die(me);
            fd = 0;
            mine = 0;
            turn = 0;
            unproven = 0;
            on_server = 0
        }
    } unless {
        atomic {
            killed[me] ->
            die(me);
            fd = 0;
            mine = 0;
            turn = 0;
            unproven = 0;
            on_server = 0
        }
    }
}

/* One fault at a time, FAULTS in all, until the recovery.  A server drops
 * the lock of a daemon that serves (a lease that expired while its client
 * was cut off), not the lock a stop or a failed registration unlinks under:
 * that lock is the exclusion of the unlinks, and one that lapsed between a
 * look at the path and the unlink would let another's unlink through, as
 * the stops' turn would have before (the model never dropped that). */
#ifdef TURN
#define DROPPABLE(w) (w != 0)
#else
#define DROPPABLE(w) (w != 0 && serving[w])
#endif
active proctype Faults() {
end:
    do
    :: atomic { MAY(KILL) && !dead[A] && !killed[A] -> faults++; killed[A] = 1; printf("kill -9 A\n") }
    :: atomic { MAY(KILL) && !dead[B] && !killed[B] -> faults++; killed[B] = 1; printf("kill -9 B\n") }
    :: atomic { MAY(KILL) && !dead[S] && !killed[S] -> faults++; killed[S] = 1; printf("kill -9 S\n") }
    :: atomic { MAY(KILL) && !dead[T] && !killed[T] -> faults++; killed[T] = 1; printf("kill -9 T\n") }
    :: atomic { MAY(RM) && path != 0 -> faults++; rms++; ino[path].spoiled = 1; TOUCH(path);
                printf("rm path: file %d\n", path); path = 0 }
    /* the path changed, not the file: neither its link nor its change time */
    :: atomic { MAY(MOUNT) && path != 0 -> faults++; rms++; ino[path].spoiled = 1;
                printf("mount over /tmp: the path names nothing, file %d untouched\n", path); path = 0 }
    /* the daemon's own number without its newline: the file still names
     * it, so nothing is spoiled, and stop must end it at once */
    :: atomic { MAY(OWN_FORM) && path != 0 && ino[path].content != EMPTY && ino[path].content != HALF &&
                ino[path].content != OTHER_PID && !ino[path].bare -> faults++; ino[path].bare = 1; TOUCH(path);
                printf("rewrite of file %d: %d, no newline\n", path, ino[path].content) }
    /* : > path, of a serving daemon's complete file */
    :: atomic { MAY(TRUNCATE) && path != 0 && ino[path].content != EMPTY && ino[path].content != HALF &&
                ino[path].writing == 0 && ino[path].d.w != 0 && serving[ino[path].d.w] -> faults++;
                ino[path].spoiled = 1; ino[path].content = EMPTY; ino[path].bare = 0; TOUCH(path);
                printf("truncation of file %d\n", path) }
    :: atomic { MAY(REWRITE) && path != 0 && ino[path].content != OTHER_PID -> faults++; ino[path].spoiled = 1; TOUCH(path);
                ino[path].bare = 0; ino[path].content = OTHER_PID; printf("rewrite of file %d: %d\n", path, OTHER_PID) }
    :: atomic { MAY(DROP) && ino[1].server && DROPPABLE(ino[1].d.w) -> faults++; ino[1].spoiled = 1; ino[1].d.w = 0;
                printf("the server drops the lock of file 1\n") }
    :: atomic { MAY(DROP) && ino[2].server && DROPPABLE(ino[2].d.w) -> faults++; ino[2].spoiled = 1; ino[2].d.w = 0;
                printf("the server drops the lock of file 2\n") }
    :: atomic { MAY(DROP) && ino[3].server && DROPPABLE(ino[3].d.w) -> faults++; ino[3].spoiled = 1; ino[3].d.w = 0;
                printf("the server drops the lock of file 3\n") }
    od
}

#ifdef READER
/* Anyone can read the file (0644), and so take a read lock on any byte of
 * it that no one holds for writing: X opens whatever the path names, unless
 * it is private (0600), keeps each file open as long as it likes, and at any
 * step takes a read lock on a byte of one, or closes one, and its locks with
 * it. */
/* READER_OF_THE_DAEMONS_BYTE: X locks that byte alone, for searches that
 * are about the daemon's lock (a server's faults), not the stops' turn. */
#ifdef READER_OF_THE_DAEMONS_BYTE
#define X_LOCKS_TURN(i)
#else
#define X_LOCKS_TURN(i) \
    :: atomic { X_OPEN(i) && ino[i].t.w == 0 && (ino[i].t.r & BIT(X)) == 0 -> ino[i].t.r = ino[i].t.r | BIT(X); \
                printf("X: F_SETLK F_RDLCK turn of file %d\n", i) }
#endif
#define X_LOCKS(i) \
    :: atomic { X_OPEN(i) && ino[i].d.w == 0 && (ino[i].d.r & BIT(X)) == 0 -> ino[i].d.r = ino[i].d.r | BIT(X); \
                printf("X: F_SETLK F_RDLCK daemon byte of file %d\n", i) } \
    X_LOCKS_TURN(i) \
    :: atomic { X_OPEN(i) -> drop_locks(i, X); xopen = xopen & ~BIT(i); printf("X: close file %d\n", i) }
active proctype Reader() {
end:
    do
    :: atomic { path != 0 && !X_OPEN(path) && !ino[path].private -> xopen = xopen | BIT(path);
                printf("X: open(path, O_RDONLY): file %d\n", path) }
    X_LOCKS(1)
    X_LOCKS(2)
    X_LOCKS(3)
    od
}
#endif

#if defined(BYSTANDER) && !defined(READER)
/* X opens whatever the path names, unless it is private, and holds it open,
 * with no lock: a tail -f, a monitoring agent. */
active proctype Bystander() {
end:
    do
    :: atomic { path != 0 && !X_OPEN(path) && !ino[path].private -> xopen = xopen | BIT(path);
                printf("X: open(path, O_RDONLY): file %d\n", path) }
    od
}
#endif

/* A, in a pid namespace of its own, is out of reach of every stop here,
 * and may live on after them, with its file. */
#ifdef BYSTANDER
#define A_OUT_OF_REACH (!dead[A] && !killed[A])
#else
#define A_OUT_OF_REACH 0
#endif

/* Checked in every state. */
active proctype Invariants() {
    atomic {
        !((INTACT(A) + INTACT(B) + INTACT(R) <= 1) && (!INTACT(A) || REACHABLE(A)) &&
          (!INTACT(B) || REACHABLE(B)) && (!INTACT(R) || REACHABLE(R))) ->
        at_most_one_registered_daemon = (INTACT(A) + INTACT(B) + INTACT(R) <= 1);
        assert(at_most_one_registered_daemon);
        an_intact_daemon_stays_reachable = 0;
        assert(an_intact_daemon_stays_reachable)
    }
}

init {
    atomic {
        who[OTHER_PID] = X;
        pidof[X] = OTHER_PID;
        run Start(A, HOW_A);
        run Start(B, HOW_B);
        run Stop(S);
        run Stop(T)
    }
    /* The stops are done, and each daemon has registered or ended. */
    (dead[S] && dead[T] && (dead[A] || serving[A]) && (dead[B] || serving[B]));
    recovery = 1;
    /* Two heartbeats more for each daemon: time enough to see a loss. */
    ((dead[A] || fresh_beats[A] >= 2) && (dead[B] || fresh_beats[B] >= 2));
    d_step {
        /* a daemon that ended on its emptied file, its lock proven, left
         * no file at the path that would refuse every start until a stop */
        no_emptied_file_is_left_to_refuse_a_start = (emptied == 0 || path != emptied);
        assert(no_emptied_file_is_left_to_refuse_a_start)
    }
    printf("the faults are over: a stop, then a start\n");
    run Stop(Q);
    dead[Q];
    /* A daemon signalled takes its time to die. */
    ((dead[A] || !killed[A]) && (dead[B] || !killed[B]));
    d_step {
        /* unless a reader holds the byte of a daemon that lives without
         * its lock: no stop can tell it from one that has ended then */
        the_stop_after_the_faults_ends_every_daemon = ((dead[A] || A_OUT_OF_REACH) && dead[B]) || vetoed_alive;
        assert(the_stop_after_the_faults_ends_every_daemon)
    }
    run Start(R, HOW_R);
    (dead[R] || serving[R]);
    d_step {
        /* unless a reader holds the byte of a file whose daemon died
         * without SIGTERM: no stop can remove it then */
        the_start_after_it_leaves_one_daemon = (vetoed || serving[R] && REACHABLE(R) ||
                                                A_OUT_OF_REACH && !serving[R]);
        assert(the_start_after_it_leaves_one_daemon)
    }
}
