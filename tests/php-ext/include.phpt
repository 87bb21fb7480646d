--TEST--
include, include_once and eval are judged with the path or the code; a refused one fails as a failed include does
--INI--
vesk.install_dir={PWD}/install/basic
error_log={PWD}/include.log
--FILE--
<?php
file_put_contents(__DIR__ . "/include-harmless.inc", "<?php return 'harmless included';");
var_dump(include __DIR__ . "/include-harmless.inc");
var_dump(include_once __DIR__ . "/include-harmless.inc");
var_dump(include __DIR__ . "/forbidden-include.inc");
// A repeated include_once is judged again.
var_dump(include_once __DIR__ . "/forbidden-include.inc");
var_dump(include_once __DIR__ . "/forbidden-include.inc");
var_dump(eval('return "harmless eval";'));
var_dump(eval('return $vesk_forbidden_eval;'));
// The operand is judged as PHP converts it, also an object's __toString.
$path = new class { function __toString(): string { return __DIR__ . "/forbidden-include.inc"; } };
var_dump(include $path);
echo file_get_contents(__DIR__ . "/include.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/include.log");
@unlink(__DIR__ . "/include-harmless.inc");
?>
--EXPECTF--
string(17) "harmless included"
bool(true)

Warning: include(): Call refused by rule 1004 (Forbidden include) in %s on line 5
bool(false)

Warning: include_once(): Call refused by rule 1004 (Forbidden include) in %s on line 7
bool(false)

Warning: include_once(): Call refused by rule 1004 (Forbidden include) in %s on line 8
bool(false)
string(13) "harmless eval"

Warning: eval(): Call refused by rule 1005 (Forbidden eval) in %s on line 10
bool(false)

Warning: include(): Call refused by rule 1004 (Forbidden include) in %s on line 13
bool(false)
[%s] vesk: rule=1004 action=block description="Forbidden include" function=include script=%sinclude.php line=5 param=%sforbidden-include.inc
[%s] vesk: rule=1004 action=block description="Forbidden include" function=include_once script=%sinclude.php line=7 param=%sforbidden-include.inc
[%s] vesk: rule=1004 action=block description="Forbidden include" function=include_once script=%sinclude.php line=8 param=%sforbidden-include.inc
[%s] vesk: rule=1005 action=block description="Forbidden eval" function=eval script=%sinclude.php line=10 param="return $vesk_forbidden_eval;"
[%s] vesk: rule=1004 action=block description="Forbidden include" function=include script=%sinclude.php line=13 param=%sforbidden-include.inc
