--TEST--
vesk.block_exception=On: a refused call or include throws VeskBlockedError (an Error) with the rule id as its code
--INI--
vesk.install_dir={PWD}/install/basic
vesk.block_exception=On
error_log={PWD}/block_exception.log
--FILE--
<?php
var_dump(is_subclass_of("VeskBlockedError", "Error"));
foreach ([
    fn() => system("echo vesk-forbidden"),
    fn() => include __DIR__ . "/forbidden-include.inc",
    fn() => require_once __DIR__ . "/forbidden-include.inc",
    fn() => eval('$vesk_forbidden_eval = 1;'),
] as $call) {
    try {
        $call();
        echo "ran\n";
    } catch (VeskBlockedError $e) {
        echo get_class($e), " ", $e->getCode(), ": ", $e->getMessage(), "\n";
    }
}
var_dump(system("echo still-running"));
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/block_exception.log");
?>
--EXPECT--
bool(true)
VeskBlockedError 1001: system() refused by rule 1001 (Forbidden command)
VeskBlockedError 1004: include() refused by rule 1004 (Forbidden include)
VeskBlockedError 1004: require_once() refused by rule 1004 (Forbidden include)
VeskBlockedError 1005: eval() refused by rule 1005 (Forbidden eval)
still-running
string(13) "still-running"
