// Checks an Android.bp through Soong's own module code, the way Soong's
// tests run it: the cc, prebuilt_etc and genrule module types registered,
// arm64 and arm device targets, BOARD_VNDK_VERSION=current, and the
// platform libraries the module may link declared as vendor-available
// stand-ins. The harness's file system holds the files of the real tree, so
// a source or init_rc file that is not there is an error. Errors are printed
// in Soong's own words; the exit status is 1 when there is any.
//
// usage: check_bp TREE
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"path/filepath"
	"reflect"
	"unsafe"

	"android/soong/android"
	"android/soong/cc"
	"android/soong/etc"
	"android/soong/genrule"

	"github.com/google/blueprint/proptools"
)

// What the platform gives a vendor module to link against.
const platformLibraries = `
cc_library {
	name: "liblog",
	vendor_available: true,
	system_shared_libs: [],
	stl: "none",
	nocrt: true,
}

cc_library {
	name: "libcutils",
	vendor_available: true,
	vndk: {
		enabled: true,
	},
	system_shared_libs: [],
	stl: "none",
	nocrt: true,
}
`

// Files the harness's own toolchain and NDK modules name.
var harnessFiles = []string{
	"libc.map.txt",
	"libm.map.txt",
	"libdl.map.txt",
	"prebuilts/ndk/current/sources/cxx-stl/llvm-libc++/libs/placeholder",
}

// The tree's files, as the harness's file system.
func treeFiles(tree string) (map[string][]byte, error) {
	files := map[string][]byte{}
	err := filepath.Walk(tree, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(tree, path)
		if info.IsDir() {
			if rel == ".git" || rel == "build" {
				return filepath.SkipDir
			}
			return nil
		}
		data, err := ioutil.ReadFile(path)
		files[rel] = data
		return err
	})
	return files, err
}

// The harness lets every path exist unless told otherwise, and this version
// of Soong has no option for that; its tests set the field themselves.
func requireExistingPaths(config android.Config) {
	inner := reflect.ValueOf(config).Field(0).Elem()
	field := inner.FieldByName("testAllowNonExistentPaths")
	reflect.NewAt(field.Type(), unsafe.Pointer(field.UnsafeAddr())).Elem().SetBool(false)
}

func report(stage string, errs []error) bool {
	for _, err := range errs {
		fmt.Printf("%s: %s\n", stage, err)
	}
	return len(errs) > 0
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: check_bp TREE")
		os.Exit(2)
	}
	files, err := treeFiles(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	buildDir, err := ioutil.TempDir("", "check_bp")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer os.RemoveAll(buildDir)

	bp := string(files["Android.bp"]) + platformLibraries
	delete(files, "Android.bp")
	// The files the harness's own stand-in modules name.
	for _, path := range harnessFiles {
		files[path] = nil
	}
	config := cc.TestConfig(buildDir, android.Android, nil, bp, files)
	config.TestProductVariables.DeviceVndkVersion = proptools.StringPtr("current")
	config.TestProductVariables.Platform_vndk_version = proptools.StringPtr("VER")

	requireExistingPaths(config)

	ctx := cc.CreateTestContext()
	ctx.RegisterModuleType("prebuilt_etc", etc.PrebuiltEtcFactory)
	ctx.RegisterModuleType("genrule", genrule.GenRuleFactory)
	ctx.Register(config)

	_, errs := ctx.ParseFileList(".", []string{"Android.bp"})
	if report("parse", errs) {
		os.Exit(1)
	}
	_, errs = ctx.PrepareBuildActions(config)
	if report("build actions", errs) {
		os.Exit(1)
	}
	fmt.Println("Android.bp: parsed, dependencies resolved, build actions generated")
}
