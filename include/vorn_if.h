/**
 * @file vorn_if.h
 * @brief Client interface of the beam-position feedback unit.
 *
 * @section process_model Process model
 *
 * Loading the library into a process runs its load hook my_init(), which
 * prints "vorn_if lib loaded" and an empty line on standard output, opens the
 * sample-stream device "/dev/vorn_dma_displ" (read-only, into #fd_DMA) and
 * the mailbox device "/dev/vorn_mailbox" (into #fd_Mbox), makes
 * lock_sigaction() the action of SIGUSR1, opens the control-lock file
 * "/var/lock/vorn_lock" (created with mode 0666 when missing, into #fd_Lock)
 * and makes the transform set #in, #out, #p.  Nothing that fails there stops
 * the load: a descriptor that did not open holds -1 and the failure shows in
 * the first call that uses it (errno EBADF).  Unloading runs my_fini(), which
 * frees the transform set, closes the three descriptors (releasing the
 * control lock) and gives SIGUSR1 back.  Even a program that only prints its
 * usage has loaded the library: away from a unit, run clients under the
 * driver stand-in `vornsim`, which serves these paths from a sim root.
 *
 * There is no thread of the library's own; every function runs on the
 * caller's thread and reports by its result only, never by an exception.
 * The globals are shared by all threads.  Every reader takes its records from
 * the one stream of the unit, which all readers, threads and processes share;
 * getFFT() calls on different threads take turns with the transform set.
 *
 * @section control Login levels and the control lock
 *
 * A login (getLock()) sets the process's level in #loginLevel; each setting
 * function tests it at entry (its access gate) and, when it refuses, returns
 * -1, sends nothing and leaves errno as it was.  Readings have no gate.
 * Between processes, an exclusive record lock over the whole lock file, the
 * control lock, marks the one process in control: a login above view level
 * takes it from its holder by sending the holder SIGUSR1 every millisecond
 * until it lets go, so the newest login wins whatever the levels.  The
 * holder's handler releases the lock and drops its process to #LEVEL_VIEW; a
 * setting call that had already passed its gate still sends all its
 * messages.  SIGUSR1 therefore belongs to the library in every client: any
 * SIGUSR1 costs the process its level, and a blocking read or exchange that
 * it interrupts may fail with EINTR.
 *
 * Only the load hook, getLock(), getVornLock() and lock_sigaction() print;
 * their lines go to standard output, flushed at once, and the system's text
 * of a failed lock request to standard error.
 *
 * @section reserved_names Names a client must not define
 *
 * The globals #fd_DMA, #fd_Mbox, #fd_Lock, #loginLevel, #SAMP_FREQ, #in,
 * #out and #p, and the five functions getPosArray(), getCurrentArray(),
 * getFFT(), getPosStats() and getSFPinfo(), have plain names in the dynamic
 * symbol table.  A client that defines a global or a C function of one of
 * these names takes over the library's: the library then works on the
 * client's object (a client's own `in`, `out` or `p` crashes the first
 * getFFT()).  The other functions are C++ functions whose linkage names
 * encode their parameter types, so those types are part of the binary
 * interface; a C translation unit sees only the plain-named part.  Because
 * #out and #p have FFTW's types, this header includes `fftw3.h`: a client
 * needs FFTW's development files to compile against it.
 *
 * @section units Units
 *
 * Positions, position statistics and setpoints cross the interface in
 * calibrated units: device units times the scale factor of the calibration
 * file "/opt/Arvolin/VORN/config.ini" (see getBPMscaling()), which every
 * scaling call reads anew; when the file cannot be opened the factors are
 * 1.0.  Everything else passes bit for bit, never converted.  Channels are
 * small numbers carried in a `char`: channel 1 is the number 1, not the
 * character '1', which is channel 49.
 *
 * @section mailbox_results Results of mailbox exchanges
 *
 * A function that exchanges messages with the mailbox device returns the
 * driver's result: 0 or more when the exchange succeeded, -1 with errno as
 * the driver set it when it failed (EBADF when the mailbox device did not
 * open at load, EINTR when a signal interrupted it).
 *
 * errno means something only right after a call that returned -1 (or, for
 * getSFPinfo(), a negative result), and only as its documentation says: a
 * call that succeeds may leave it changed, for instance by a calibration
 * file that could not be opened.
 */
#ifndef VORN_IF_H
#define VORN_IF_H

#include <signal.h>
#include <stdint.h>

#include <fftw3.h>

#pragma GCC visibility push(default)

/** Login levels, as held in #loginLevel and returned by getLock(). */
enum {
    LEVEL_VIEW = 0,     /**< Readings only; the level at load and after a takeover. */
    LEVEL_OPERATOR = 1, /**< Also the operator settings (account "crew"). */
    LEVEL_EXPERT = 2    /**< Every setting (account "chief"). */
};

#ifdef __cplusplus
extern "C" {
#endif

/** Descriptor of the sample-stream device, or -1 when it did not open at
 *  load (and after unloading).  Read it; never close or replace it. */
extern int fd_DMA;
/** Descriptor of the mailbox device, or -1 when it did not open at load (and
 *  after unloading). */
extern int fd_Mbox;
/** Descriptor of the control-lock file, or -1 when it did not open at load
 *  (and after unloading).  Pass it to releaseVornLock(). */
extern int fd_Lock;
/** The process's login level: #LEVEL_VIEW, #LEVEL_OPERATOR or #LEVEL_EXPERT;
 *  #LEVEL_VIEW at load.  Written by getLock() and by the SIGUSR1 handler at
 *  any moment: read it with getLockStatus(), never write it. */
extern int loginLevel;
/** Sampling frequency of the stream in Hz, 1000 at load.  The library never
 *  writes it; getFFT() builds its frequency axis from it, so set it when the
 *  stream runs at another rate. */
extern int SAMP_FREQ;
/** The 2048 inputs of the spectrum transform, owned by the library; null
 *  when they could not be allocated at load.  Do not use or free. */
extern double *in;
/** The 1025 complex outputs of the spectrum transform, owned by the library;
 *  null when they could not be allocated at load.  Do not use or free. */
extern fftw_complex *out;
/** The 2048-point real-to-complex plan from #in to #out, owned by the
 *  library; null when it could not be made at load.  Do not use or destroy. */
extern fftw_plan p;

/**
 * Reads positions and intensity from the sample stream.
 *
 * Takes @p n records from the stream with one read and converts the whole
 * records that arrived: X (slot 0) times Scale_X, Y (slot 1) times Scale_Y,
 * I0 (slot 2) unchanged.  The scale factors are read from the calibration
 * file after the read.  No gate; prints nothing.
 *
 * @param x   @p n calibrated X positions, or null to skip them.
 * @param y   @p n calibrated Y positions, or null to skip them.
 * @param i0  @p n intensities in device units, or null to skip them.  The
 *            records are taken from the stream even when all three are null.
 * @param n   Number of records to take, below 2^27.
 * @return The number of records received, 0 to @p n; fewer than @p n when the
 *         device delivered less.  -1 with errno set
 *         when nothing was read: EINVAL for @p n of 2^27 or more, ENOMEM when
 *         the block of records cannot be allocated, otherwise as the failed
 *         read set it.
 */
int getPosArray(double *x, double *y, double *i0, uint32_t n);

/**
 * Reads the four currents (slots 24 to 27) of @p count records from the
 * sample stream with one read, bit for bit.  No gate; prints nothing.
 *
 * @param currents  Room for 4 × @p count values; record i's currents go to
 *                  currents[4i] to currents[4i + 3].  Must not be null.
 * @param count     Number of records to take, below 2^27.
 * @return The number of records received, 0 to @p count (fewer when the
 *         device delivered less; errno then unchanged).  -1 with errno set
 *         when nothing was read: EINVAL for a null @p currents (nothing is
 *         taken from the stream) or a @p count of 2^27 or more, ENOMEM when
 *         the block cannot be allocated, otherwise as the failed read set it.
 */
int getCurrentArray(double *currents, uint32_t count);

/**
 * Amplitude spectrum of one slot of the sample stream over 2048 records.
 *
 * Takes 2048 records with one read, scales slot 0 by Scale_X and slot 1 by
 * Scale_Y (any other slot is used as it is), and transforms them.  Bin m, 0
 * to 1024, lies at m × #SAMP_FREQ / 2048 Hz; its amplitude is the transform's
 * magnitude divided by 2048, so a cosine of amplitude A on bin m (0 < m <
 * 1024) shows A/2, a constant c shows |c| in bin 0, and an alternation of +A
 * and -A shows A in bin 1024.  Works in the library's #in, #out and #p;
 * calls on different threads take turns.  No gate; prints nothing.
 *
 * @param channel     The record slot, 0 to 31.
 * @param amplitude   Room for 1025 amplitudes (calibrated units for slots 0
 *                    and 1, device units otherwise).
 * @param frequency   Room for 1025 frequencies in Hz.
 * @param removeMean  Non-zero: subtract the mean of the 2048 values first,
 *                    so that bin 0 holds 0 (up to rounding).
 * @return 0.  -1 with errno set, outputs untouched: EINVAL for a channel
 *         outside 0 to 31 or a null output (nothing is taken from the
 *         stream), ENOMEM when the transform set or the block could not be
 *         allocated, EIO when the read delivered fewer than 2048 records
 *         (those records are consumed), otherwise as the failed read set it.
 */
int getFFT(int channel, double *amplitude, double *frequency, int removeMean);

/**
 * Reads the position statistics of the three statistics channels: X (0),
 * Y (1) and a third channel (2), two values each.
 *
 * Always makes the three exchanges, and writes every output that is not null
 * from what each reply holds, also after a failed exchange.  The X values
 * are multiplied by Scale_X and the Y values by Scale_Y (the calibration file
 * is read after the exchanges); the third channel's are copied bit for bit.
 * What the two values mean is the unit's (the simulated unit gives the mean
 * and the standard deviation).  No gate; prints nothing.
 *
 * @param unused     Not looked at.
 * @param xFirst     First X value, or null to skip it.
 * @param xSecond    Second X value, or null to skip it.
 * @param yFirst     First Y value, or null to skip it.
 * @param ySecond    Second Y value, or null to skip it.
 * @param ch2First   First value of channel 2, or null to skip it.
 * @param ch2Second  Second value of channel 2, or null to skip it.
 * @return 0 when all three exchanges succeeded; otherwise the first failed
 *         exchange's result, -1, with the errno of that failure.
 */
int getPosStats(int unused, double *xFirst, double *xSecond, double *yFirst, double *ySecond,
                double *ch2First, double *ch2Second);

/**
 * Reads the four values of one optical-link transceiver.  The outputs are
 * written from the reply bytes after the exchange, also when it failed.  No
 * gate; prints nothing.
 *
 * @param index    The transceiver, 0 to 3.
 * @param value16  The 16-bit reading, or null to skip it.
 * @param valueA   The first 32-bit reading, or null to skip it.
 * @param valueB   The second 32-bit reading, or null to skip it.
 * @param valueC   The third 32-bit reading, or null to skip it.
 * @return The exchange's result (see @ref mailbox_results).  Without an
 *         exchange, outputs untouched: -1 with errno EINVAL for an index
 *         outside 0 to 3; minus the current errno (-EBADF when errno is 0)
 *         when the mailbox device did not open at load.
 */
int getSFPinfo(int index, int16_t *value16, int32_t *valueA, int32_t *valueB, int32_t *valueC);

#ifdef __cplusplus
}

/**
 * The load hook, run by the dynamic loader when the library is loaded (see
 * @ref process_model).  Prints "vorn_if lib loaded" and an empty line on
 * standard output.  Never call it yourself.
 */
void my_init();

/**
 * The unload hook, run by the dynamic loader when the library is unloaded:
 * frees the transform set, closes the three descriptors, which releases the
 * control lock, and sets them to -1.  The SIGUSR1 action that loading
 * replaced comes back, but only while the library's handler is still the
 * action (a client's later action stays), and a default action comes back as
 * "ignore", so that a takeover signal on its way cannot end the process.
 * Prints nothing.  Never call it yourself.
 */
void my_fini();

/**
 * Logs in and, above view level, takes the control lock.
 *
 * | account  | password       | level            |
 * |----------|----------------|------------------|
 * | "patrol" | not looked at  | #LEVEL_VIEW      |
 * | "crew"   | "OrbitWatcher" | #LEVEL_OPERATOR  |
 * | "chief"  | "KeepOnTuning" | #LEVEL_EXPERT    |
 *
 * Names and passwords are compared whole and case-sensitively; refused
 * credentials leave the level as it was.  "patrol" drops the level but keeps
 * a control lock the process holds.  Whenever the level is then above view
 * (also after refused credentials at an earlier level above view), the call
 * returns only once getVornLock() has ended: once the process holds the
 * lock, or after about 10 s of a holder that does not let go (the level then
 * drops to #LEVEL_VIEW), or at once when the lock request fails for another
 * reason, such as a lock file that did not open (the level is then kept,
 * without a lock).  The level is raised before the lock is held, so other
 * threads pass the new gates while the call waits.  Prints only what
 * getVornLock() prints: a login at view level prints nothing.
 *
 * @param name      Account name, a NUL-terminated string; null matches none.
 * @param password  Password, a NUL-terminated string; read only for "crew"
 *                  and "chief"; null matches none.
 * @return The level when the call returns; #LEVEL_VIEW if a takeover
 *         signalled this process meanwhile.  errno is not meaningful.
 */
int getLock(const char *name, const char *password);

/**
 * The process's login level, read atomically.  No gate; prints nothing.
 *
 * @return #LEVEL_VIEW, #LEVEL_OPERATOR or #LEVEL_EXPERT.
 */
int getLockStatus();

/**
 * Requests the control lock on @p fd until it is granted, signalling its
 * holder with SIGUSR1 at each pass.
 *
 * Each pass prints "."; a granted request prints "Got lock".  A refused one
 * prints "Error getting lock" and, on standard error, "fcntl(): " with the
 * system's text; when another process holds the lock it prints "Sending
 * signal", signals that process and pauses 1 ms before the next pass.  After
 * about 10 s of passes it prints "Gave up waiting for lock" and stops; a
 * request that fails for another reason than a holder (EBADF, for
 * instance) ends the passes at once.  The level is never changed here.
 *
 * @param fd  Descriptor of the lock file: #fd_Lock.
 * @return 0, whether or not the lock was obtained.
 */
int getVornLock(int fd);

/**
 * Releases the control lock held on @p fd.  The login level stays as it is,
 * so this process's gates still admit its calls.  No gate; prints nothing.
 *
 * @param fd  Descriptor of the lock file: #fd_Lock.
 * @return 0, also when the process held no lock; -1 with errno set when the
 *         unlock request fails (EBADF for a descriptor that is not open).
 */
int releaseVornLock(int fd);

/**
 * The SIGUSR1 handler that the load hook installs: writes "Signal Handler"
 * to standard output with one direct write, releases the control lock on
 * #fd_Lock and sets the level to #LEVEL_VIEW; errno is left as the
 * interrupted code had it.  Any SIGUSR1 has this effect, whoever sends it.
 *
 * @param signal   Not looked at.
 * @param info     Not looked at.
 * @param context  Not looked at.
 */
void lock_sigaction(int signal, siginfo_t *info, void *context);

/**
 * Reads the scale factors, Scale_X and Scale_Y of section [BPM1], from the
 * calibration file "/opt/Arvolin/VORN/config.ini".
 *
 * The file is parsed anew at every call and never written.  Section and key
 * names match without regard to letter case; a value gives the number it
 * starts with.  No gate; prints nothing.
 *
 * @param scaleX  Scale_X, or 1.0 when the key is missing or not a number;
 *                null to skip it.
 * @param scaleY  Scale_Y, likewise.
 * @return 0; -1 when the file cannot be opened, outputs untouched (errno as
 *         the failed open set it).
 */
int getBPMscaling(double *scaleX, double *scaleY);

/**
 * Reads the five values of section [ROCandROI] of the calibration file,
 * parsed as getBPMscaling() parses it.  A missing key or one that is not a
 * number gives 0.0.  No gate; prints nothing.
 *
 * @param roiX      RoiX, or null to skip it.
 * @param roiY      RoiY, or null to skip it.
 * @param roiI0min  RoiI0min, or null to skip it.
 * @param roiI0max  RoiI0max, or null to skip it.
 * @param roc       Roc, or null to skip it.
 * @return 0; -1 when the file cannot be opened, outputs untouched (errno as
 *         the failed open set it).
 */
int getROCandROI(double *roiX, double *roiY, double *roiI0min, double *roiI0max, double *roc);

/**
 * Magnitude of one complex value.
 *
 * @param bin  Two doubles, real and imaginary part (one `fftw_complex`).
 * @return sqrt(re × re + im × im), computed without a fused multiply-add.
 */
double fftw_abs(double *bin);

/**
 * Sets the window average of the position-processing module.  Expert only.
 *
 * @param mode   Mode byte, sent as given.
 * @param value  Window value, sent as given (32 bits).
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setWindAvg(char mode, unsigned int value);

/**
 * Sets the crossbar of the position-processing module: five bytes, sent as
 * given (the simulated unit takes the first four as the routing of the four
 * inputs and the fifth as a rotation period).  Expert only.
 *
 * @param a  First byte.
 * @param b  Second byte.
 * @param c  Third byte.
 * @param d  Fourth byte.
 * @param e  Fifth byte.
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setCrossBar(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned char e);

/**
 * Sets the orientation of the position monitor: two bytes, for X and Y,
 * sent as given.  Expert only.
 *
 * @param a  X orientation byte.
 * @param b  Y orientation byte.
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setBPMorient(unsigned char a, unsigned char b);

/**
 * Switches the feedback on or off.  Operator or expert.
 *
 * @param enable  Only its low 8 bits are sent: 256 is sent as 0.
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setFBenable(int enable);

/**
 * Sets the eight parameters of one feedback controller, sent as given in
 * three blocks (p1 to p3, p4 and p5, p6 to p8) followed by a commit, four
 * exchanges that stop at the first failure.  Expert only.
 *
 * @param channel  The controller (0 X, 1 Y).
 * @param p1  Parameter 1.
 * @param p2  Parameter 2.
 * @param p3  Parameter 3.
 * @param p4  Parameter 4.
 * @param p5  Parameter 5.
 * @param p6  Parameter 6.
 * @param p7  Parameter 7.
 * @param p8  Parameter 8.
 * @return The commit's result, or the first failed exchange's (see
 *         @ref mailbox_results); -1 when the gate refuses, nothing sent,
 *         errno unchanged.
 */
int setPIDparams(char channel, double p1, double p2, double p3, double p4, double p5, double p6,
                 double p7, double p8);

/**
 * Sets the controllers' configuration byte, sent as given.  Operator or
 * expert.
 *
 * @param conf  The configuration byte.
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setPIDconf(char conf);

/**
 * Reads the controllers' configuration byte.  No gate; prints nothing.
 *
 * @param conf  The byte, written from the reply also when the exchange
 *              failed; null to skip it.
 * @return The exchange's result (see @ref mailbox_results).
 */
int getPIDconf(char *conf);

/**
 * Selects what drives the controllers' outputs: three bytes, sent as given.
 * Expert only.
 *
 * @param sel1  First selection byte.
 * @param sel2  Second selection byte.
 * @param sel3  Third selection byte.
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setPIDoutSel(unsigned char sel1, unsigned char sel2, unsigned char sel3);

/**
 * Sets the two rate-of-change limits of one controller's output, sent as
 * given.  Expert only.
 *
 * @param channel  The controller (0 X, 1 Y).
 * @param roc1     First limit (rising, on the simulated unit).
 * @param roc2     Second limit (falling, on the simulated unit).
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setROC(char channel, double roc1, double roc2);

/**
 * Sets the three offsets, sent as given in three exchanges (indices 0, 1, 2)
 * that stop at the first failure.  Expert only.
 *
 * @param offset0  Offset 0.
 * @param offset1  Offset 1.
 * @param offset2  Offset 2.
 * @return The last exchange's result, or the first failed one's (see
 *         @ref mailbox_results); -1 when the gate refuses, nothing sent,
 *         errno unchanged.
 */
int setOffset(double offset0, double offset1, double offset2);

/**
 * Sets one controller's setpoint.  Operator or expert.
 *
 * For channels 0 and 1 the value is divided by Scale_X or Scale_Y (read
 * from the calibration file after the gate) on its way to the unit; any
 * other channel's is sent as given.
 *
 * @param channel   The channel as a number (0 X, 1 Y): '1' is channel 49.
 * @param setpoint  Calibrated units for channels 0 and 1.
 * @return The exchange's result (see @ref mailbox_results).  -1 with
 *         nothing sent: errno unchanged when the gate refuses; EINVAL when
 *         the channel's scale factor is 0 or not finite; ERANGE when a
 *         finite setpoint would become infinite in device units (a setpoint
 *         that is not finite itself is sent as given).
 */
int setSetpoint(char channel, double setpoint);

/**
 * Reads one controller's setpoint.  No gate; prints nothing.
 *
 * @param channel   The channel as a number (0 X, 1 Y).
 * @param setpoint  The setpoint, in calibrated units for channels 0 and 1
 *                  (the device value times the scale factor); written from
 *                  the reply also when the exchange failed; null to skip it
 *                  (the calibration file is then not read).
 * @return The exchange's result (see @ref mailbox_results); errno is left as
 *         the exchange set it.
 */
int getSetpoint(char channel, double *setpoint);

/**
 * Reads the controllers' status byte.  No gate; prints nothing.
 *
 * @return The status byte as a signed value, -128 to 127, read from the
 *         reply also when the exchange failed: a failure cannot be told from
 *         a status (a driver that wrote nothing back reads as 0); errno is
 *         then as the driver set it.
 */
int getPIDstatus();

/**
 * Resets the controllers.  Operator or expert.
 *
 * @return The exchange's result (see @ref mailbox_results); -1 when the gate
 *         refuses, nothing sent, errno unchanged.
 */
int setCtrlReset();
#endif /* __cplusplus */

#pragma GCC visibility pop

#endif /* VORN_IF_H */
